#!/usr/bin/env bash
# tavo as a user gets it: installed into a staging directory (DESTDIR), run from there
# against the simulator, its man page linted and read for every option; then the Debian
# package as the README makes it, from a Release build of its own, looked into and checked
# by lintian, which must find nothing to warn of.
#   install_test.sh BUILD-DIR SOURCE-DIR VERSION
set -uo pipefail
build="$1" source="$2" version="$3"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
for tool in mandoc dpkg-deb dpkg-shlibdeps cpack objdump file lintian; do
  command -v "$tool" >/dev/null || {
    echo "FAIL cannot run: $tool is missing (scripts/install-deps.sh test installs it)"
    exit 1
  }
done

DESTDIR="$stage/root" cmake --install "$build" --prefix /usr >"$stage/install.log" 2>&1 ||
  { cat "$stage/install.log"; fail "cmake --install"; }
tavo="$stage/root/usr/bin/tavo"
man="$stage/root/usr/share/man/man1/tavo.1.gz"
[ -x "$tavo" ] || fail "no bin/tavo under the prefix"
[ -f "$man" ] || fail "no share/man/man1/tavo.1.gz under the prefix"

out="$("$tavo" --version)" && [ "$out" = "tavo $version" ] || fail "--version says '$out'"

mkdir -p "$stage/run" && cp "$source/examples/ROM27.bin" "$stage/run/"
(cd "$stage/run" && TAVO_COM2=sim:report.json "$tavo" ROM27 /27256 /2 >screen.txt 2>&1) ||
  fail "installed tavo did not download into sim: ($(cat "$stage/run/screen.txt"))"
grep -q 'File: ROM27.bin' "$stage/run/screen.txt" || fail "no transfer box"
[ "$(stat -c %s "$stage/run/tavo.set" 2>/dev/null)" = 86 ] || fail "no 86-byte tavo.set"
[ -s "$stage/run/report.json" ] || fail "the simulator wrote no report"

lint="$(mandoc -Tlint -W warning "$man" 2>&1)" || [ -z "$lint" ] || fail "mandoc: $lint"
[ -z "$lint" ] || fail "mandoc: $lint"
text="$(mandoc -Tascii "$man" | sed "s/.\x08//g")"
for word in /R /D /E /F '/?' /H /A /type /n --help -h --version TAVO_COM1 TAVO_COM4 \
  sim:REPORT ,dsr=dtr rfc2217:// tcp:// /dev/serial/by-id tavo.set 'EXIT STATUS' 130 EXAMPLES; do
  grep -qF -- "$word" <<<"$text" || fail "the man page does not mention $word"
done

release="$stage/release"
{ cmake -S "$source" -B "$release" -DCMAKE_BUILD_TYPE=Release -DTAVO_TESTS=OFF &&
  cmake --build "$release" -j4 && (cd "$release" && cpack -G DEB -B "$stage/pkg"); } \
  >"$stage/cpack.log" 2>&1 || { cat "$stage/cpack.log"; fail "the Release build and cpack -G DEB"; }
deb="$(ls "$stage"/pkg/tavo_*.deb 2>/dev/null | head -1)"
if [ -z "$deb" ]; then
  fail "no tavo_*.deb"
else
  contents="$(dpkg-deb -c "$deb")"
  for path in ./usr/bin/tavo ./usr/share/man/man1/tavo.1.gz ./usr/share/doc/tavo/README.md \
    ./usr/share/doc/tavo/copyright ./usr/share/doc/tavo/changelog.gz \
    ./usr/share/doc/tavo/examples/ROM27.bin \
    ./usr/lib/python3/dist-packages/tavo_labgrid/__init__.py \
    ./usr/lib/python3/dist-packages/tavo_labgrid/driver.py; do
    grep -qE " $path\$" <<<"$contents" || fail "the package lacks $path"
  done
  [ "$(dpkg-deb -f "$deb" Package)" = tavo ] || fail "package name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
  [ "$(dpkg-deb -f "$deb" Section)" = electronics ] || fail "section"
  maintainer="$(dpkg-deb -f "$deb" Maintainer)"
  grep -q '@' <<<"$maintainer" && ! grep -qi 'example\.\(org\|com\|net\)' <<<"$maintainer" ||
    fail "no real maintainer address: $maintainer"
  # Every shared library the binary needs comes with a package it depends on (a build
  # may link the C++ runtime in).
  depends="$(dpkg-deb -f "$deb" Depends)"
  wanted=(libc6)
  objdump -p "$release/tavo" | grep -q 'NEEDED *libstdc++' && wanted+=(libstdc++6)
  for lib in "${wanted[@]}"; do
    grep -q "$lib" <<<"$depends" || fail "Depends ($depends) lacks $lib"
  done
  dpkg-deb -x "$deb" "$stage/unpacked"
  [ "$("$stage/unpacked/usr/bin/tavo" --version)" = "tavo $version" ] ||
    fail "the packaged tavo does not run"
  # Errors and warnings fail; information and pedantic notes are shown.
  hints="$(lintian --pedantic -I "$deb" 2>/dev/null)"
  [ -z "$hints" ] || sed 's/^/lintian: /' <<<"$hints"
  ! grep -q '^[EW]: ' <<<"$hints" || fail "lintian found errors or warnings"
fi

[ $failures -eq 0 ] && echo "ok: installed, run, man page and package"
exit $((failures != 0))
