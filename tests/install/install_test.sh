#!/usr/bin/env bash
# tavo as a user gets it: installed into a staging directory (DESTDIR), run from there
# against the simulator, its man page linted and read for every option; then the Debian
# packages as the README makes them (tavo, and the labgrid driver's python3-tavo-labgrid),
# from a Release build of its own, looked into and checked by lintian, which must find
# nothing to warn of in either. Modes are Debian's under umask 0002 (a
# Debian 13 user's) and 0022 alike; the package takes only the files it names, whatever
# running the examples left beside them; the README's install lines work one after another
# as written, the first with sudo.
#   install_test.sh BUILD-DIR SOURCE-DIR VERSION
set -uo pipefail
build="$1" source="$2" version="$3"
stage="$(mktemp -d)"
# An install through sudo leaves files of root's in the stage.
as_root=()
[ "$(id -u)" = 0 ] || as_root=(sudo -n)
cleanup() { rm -rf "$stage" 2>/dev/null || "${as_root[@]}" rm -rf "$stage"; }
trap cleanup EXIT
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

# Under ROOT (an install's root), directories and the program (PROGRAM) are 0755, the rest 0644.
check_modes() {
  local root="$1" what="$2" program="./$3" bad
  bad="$(cd "$root" && find . -mindepth 1 \( \( -type d ! -perm 0755 \) -o \
    \( -type f -path "$program" ! -perm 0755 \) -o \
    \( -type f ! -path "$program" ! -perm 0644 \) \) -printf '%m %p\n')"
  [ -z "$bad" ] || fail "$what: modes other than 0755 (directories, the program) and 0644: $bad"
}
for mask in 0022 0002; do
  (umask "$mask" && DESTDIR="$stage/root$mask" cmake --install "$build" --prefix /usr) \
    >"$stage/install.log" 2>&1 || { cat "$stage/install.log"; fail "cmake --install (umask $mask)"; }
  check_modes "$stage/root$mask" "cmake --install under umask $mask" usr/bin/tavo
done
mv "$stage/root0022" "$stage/root"
tavo="$stage/root/usr/bin/tavo"
man="$stage/root/usr/share/man/man1/tavo.1.gz"
[ -x "$tavo" ] || fail "no bin/tavo under the prefix"
[ -f "$man" ] || fail "no share/man/man1/tavo.1.gz under the prefix"
# An install of everything has the driver too; the driver package's own documentation
# (its copyright and changelog, tavo's) goes only into that package.
for module in __init__.py driver.py; do
  [ -f "$stage/root/usr/lib/python3/dist-packages/tavo_labgrid/$module" ] ||
    fail "cmake --install put no tavo_labgrid/$module in lib/python3/dist-packages"
done
[ ! -e "$stage/root/usr/share/doc/python3-tavo-labgrid" ] ||
  fail "cmake --install installed the driver package's documentation"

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

# The licence at the root and the package's copyright file agree: the same holder and years,
# and the same MIT text (the copyright file's licence paragraph as Debian folds it).
holder="$(sed -n 's/^Copyright: //p' "$source/packaging/copyright")"
[ -n "$holder" ] && [ "$(sed -n 3p "$source/LICENSE")" = "Copyright (c) $holder" ] ||
  fail "LICENSE's copyright line is not '$holder' as packaging/copyright says: $(sed -n 3p "$source/LICENSE")"
folded="$(awk '/^License: MIT$/ {text = ""; inside = 1; next} inside && /^ / {sub(/^ /, ""); if ($0 == ".") $0 = "";
  text = text $0 "\n"; next} {inside = 0} END {printf "%s", text}' "$source/packaging/copyright")"
[ -n "$folded" ] && [ "$folded" = "$(tail -n +5 "$source/LICENSE")" ] ||
  fail "LICENSE's text is not packaging/copyright's MIT licence: $(diff <(echo "$folded") <(tail -n +5 "$source/LICENSE"))"

# The package from a copy of the tree in which the examples and the labgrid driver were run:
# what that leaves behind must not go in. (A copy: the tree itself stays as it is.)
copy="$stage/source"
mkdir -p "$copy"
tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$copy" -xf - ||
  fail "cannot copy the tree"
strays=(examples/make/monitor.bin examples/cmake/build/monitor.bin examples/monitor.bin
  examples/labgrid/__pycache__/strategy.cpython-313.pyc examples/labgrid/.pytest_cache/v/cache/nodeids
  integrations/labgrid/tavo_labgrid/__pycache__/driver.cpython-313.pyc
  integrations/labgrid/build/lib/tavo_labgrid/stray.py integrations/labgrid/tavo_labgrid.egg-info/PKG-INFO)
for stray in "${strays[@]}"; do
  mkdir -p "$copy/$(dirname "$stray")" && echo stray >"$copy/$stray"
done

# The README's lines in its order, the build as a Debian 13 user makes it (umask 0002):
#   sudo cmake --install build; cmake --install build --prefix ~/.local; (cd build && cpack)
# The first leaves its manifest in the build directory, root's; the next two must still work.
# As root that cannot be shown (root writes any file); without sudo a manifest the user may
# not write stands in for root's.
release="$stage/release"
{ cmake -S "$copy" -B "$release" -DCMAKE_BUILD_TYPE=Release -DTAVO_TESTS=OFF &&
  (umask 0002 && cmake --build "$release" -j4); } >"$stage/cpack.log" 2>&1 ||
  { cat "$stage/cpack.log"; fail "the Release build"; }
manifest="$release/install_manifest.txt"
if [ "$(id -u)" = 0 ]; then
  first=(cmake) how="as root"
elif sudo -n true 2>/dev/null; then
  first=(sudo -n env DESTDIR="$stage/system" "$(command -v cmake)") how="with sudo"
else
  first=() how="without sudo: a manifest this user cannot write stands in for root's"
fi
if [ ${#first[@]} -gt 0 ]; then
  DESTDIR="$stage/system" "${first[@]}" --install "$release" --prefix /usr >"$stage/first.log" 2>&1 ||
    { cat "$stage/first.log"; fail "the first install ($how)"; }
else
  DESTDIR="$stage/system" cmake --install "$release" --prefix /usr >"$stage/first.log" 2>&1 ||
    { cat "$stage/first.log"; fail "the first install ($how)"; }
  chmod a-w "$manifest"
fi
[ "$how" != "with sudo" ] || [ "$(stat -c %u "$manifest")" = 0 ] ||
  fail "the install with sudo left no manifest of root's ($how)"
home="$stage/home/.local"
(umask 0002 && cmake --install "$release" --prefix "$home") >"$stage/second.log" 2>&1 ||
  { cat "$stage/second.log"; fail "cmake --install --prefix ~/.local after the first install ($how)"; }
[ -x "$home/bin/tavo" ] || fail "--prefix ~/.local installed no bin/tavo"
check_modes "$home" "cmake --install --prefix ~/.local under umask 0002" bin/tavo
grep -qxF "$home/bin/tavo" "$manifest" 2>/dev/null ||
  fail "the manifest does not list the last install ($how)"
for mask in 0002 0022; do
  (cd "$release" && umask "$mask" && cpack -G DEB -B "$stage/pkg$mask") >>"$stage/cpack.log" 2>&1 ||
    { cat "$stage/cpack.log"; fail "cpack -G DEB under umask $mask, after the installs ($how)"; }
done
# Under either umask, the same two packages, holding the same files with the same modes.
listing() { dpkg-deb -c "$1" | awk '{print $1, $NF}'; }
for mask in 0022 0002; do
  made="$(cd "$stage/pkg$mask" 2>/dev/null && ls ./*.deb 2>/dev/null | sed 's|^\./||' | sort | tr '\n' ' ')"
  [ "$made" = "python3-tavo-labgrid_${version}_all.deb tavo_${version}_$(dpkg --print-architecture).deb " ] ||
    fail "cpack -G DEB under umask $mask made '$made', not the two packages"
done
for name in tavo python3-tavo-labgrid; do
  debs=("$stage"/pkg0022/"$name"_*.deb "$stage"/pkg0002/"$name"_*.deb)
  [ -f "${debs[0]}" ] && [ -f "${debs[1]}" ] && [ "$(listing "${debs[0]}")" != "$(listing "${debs[1]}")" ] &&
    fail "the $name packages made under umask 0022 and 0002 differ: $(diff <(listing "${debs[0]}") <(listing "${debs[1]}"))"
done
mv "$stage/pkg0002" "$stage/pkg"
# Errors and warnings fail; information and pedantic notes are shown.
lint() {
  local hints
  hints="$(lintian --pedantic -I "$1" 2>/dev/null)"
  [ -z "$hints" ] || sed 's/^/lintian: /' <<<"$hints"
  ! grep -q '^[EW]: ' <<<"$hints" || fail "lintian found errors or warnings in $(basename "$1")"
}
maintainer="(no tavo package to compare with)"
deb="$(ls "$stage"/pkg/tavo_*.deb 2>/dev/null | head -1)"
if [ -z "$deb" ]; then
  fail "no tavo_*.deb"
else
  contents="$(dpkg-deb -c "$deb")"
  for path in ./usr/bin/tavo ./usr/share/man/man1/tavo.1.gz ./usr/share/doc/tavo/README.md \
    ./usr/share/doc/tavo/copyright ./usr/share/doc/tavo/changelog.gz \
    ./usr/share/doc/tavo/tavo-result.schema.json ./usr/share/doc/tavo/tavo-ports.schema.json \
    ./usr/share/doc/tavo/examples/ROM27.bin ./usr/share/bash-completion/completions/tavo; do
    grep -qE " $path\$" <<<"$contents" || fail "the package lacks $path"
  done
  ! grep -q 'tavo_labgrid' <<<"$contents" || fail "the tavo package holds the labgrid driver"
  modes="$(listing "$deb" | awk '$2 != "./" && !(($1 == "drwxr-xr-x" && $2 ~ /\/$/) ||
    ($1 == "-rwxr-xr-x" && $2 == "./usr/bin/tavo") || ($1 == "-rw-r--r--" && $2 != "./usr/bin/tavo"))')"
  [ -z "$modes" ] || fail "the package has modes other than 0755 and 0644: $modes"
  # The examples are the files named, and nothing that lay beside them.
  shipped="$(listing "$deb" | awk '$2 ~ /examples\/.*[^\/]$/ {print $2}' | sort)"
  expected="$(printf './usr/share/doc/tavo/examples/%s\n' ROM27.bin cmake/CMakeLists.txt \
    firmware/monitor.hex labgrid/env.yaml labgrid/strategy.py labgrid/test_boot.py make/Makefile)"
  [ "$shipped" = "$(sort <<<"$expected")" ] ||
    fail "the package's examples are not the named files: $(diff <(sort <<<"$expected") <(cat <<<"$shipped"))"
  for stray in "${strays[@]}"; do
    ! grep -qF "$(basename "$stray")" <<<"$contents" || fail "the package took in $stray"
  done
  ! grep -qE '__pycache__|\.pytest_cache' <<<"$contents" || fail "the package took in a cache"
  [ "$(dpkg-deb -f "$deb" Package)" = tavo ] || fail "package name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
  [ "$(dpkg-deb -f "$deb" Section)" = electronics ] || fail "section"
  [ "$(dpkg-deb -f "$deb" Suggests)" = python3-tavo-labgrid ] ||
    fail "Suggests is '$(dpkg-deb -f "$deb" Suggests)', not the driver's package"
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
  lint "$deb"
fi

# The labgrid driver's package: Python for any architecture, on Debian's labgrid; its files
# exactly the modules and its own copyright and changelog, whatever lay beside them.
deb="$(ls "$stage"/pkg/python3-tavo-labgrid_*.deb 2>/dev/null | head -1)"
if [ -z "$deb" ]; then
  fail "no python3-tavo-labgrid_*.deb"
else
  # FIELD | VALUE
  while IFS='|' read -r field value; do
    [ "$(dpkg-deb -f "$deb" "$field")" = "$value" ] ||
      fail "python3-tavo-labgrid: $field is '$(dpkg-deb -f "$deb" "$field")', not '$value'"
  done <<FIELDS
Package|python3-tavo-labgrid
Version|$version
Architecture|all
Section|python
Priority|optional
Depends|python3-labgrid, python3:any
Recommends|tavo
Maintainer|$maintainer
FIELDS
  dpkg-deb -f "$deb" Description | head -1 | grep -q '^labgrid driver for the tavo EPROM emulator loader$' ||
    fail "python3-tavo-labgrid: the summary is '$(dpkg-deb -f "$deb" Description | head -1)'"
  files="$(listing "$deb" | awk '$2 != "./"')"
  wanted="$(printf 'drwxr-xr-x ./%s\n' usr/ usr/lib/ usr/lib/python3/ usr/lib/python3/dist-packages/ \
      usr/lib/python3/dist-packages/tavo_labgrid/ usr/share/ usr/share/doc/ \
      usr/share/doc/python3-tavo-labgrid/
    printf -- '-rw-r--r-- ./usr/%s\n' lib/python3/dist-packages/tavo_labgrid/__init__.py \
      lib/python3/dist-packages/tavo_labgrid/driver.py share/doc/python3-tavo-labgrid/changelog.gz \
      share/doc/python3-tavo-labgrid/copyright)"
  [ "$(sort <<<"$files")" = "$(sort <<<"$wanted")" ] ||
    fail "python3-tavo-labgrid holds other files or modes: $(diff <(sort <<<"$wanted") <(sort <<<"$files"))"
  dpkg-deb -x "$deb" "$stage/driver"
  for pair in "usr/lib/python3/dist-packages/tavo_labgrid/driver.py|integrations/labgrid/tavo_labgrid/driver.py" \
    "usr/lib/python3/dist-packages/tavo_labgrid/__init__.py|integrations/labgrid/tavo_labgrid/__init__.py" \
    "usr/share/doc/python3-tavo-labgrid/copyright|packaging/copyright"; do
    cmp -s "$stage/driver/${pair%%|*}" "$source/${pair#*|}" || fail "python3-tavo-labgrid: ${pair%%|*} differs"
  done
  lint "$deb"
fi

[ $failures -eq 0 ] && echo "ok: installed, run, man page and package"
exit $((failures != 0))
