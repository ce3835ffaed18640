#!/usr/bin/env bash
# The peer test: builds the guest's static binaries, then runs the driver, which boots the
# installed Debian kernel in QEMU and checks every case of its table against sim: here.
#   run_peer.sh SOURCE_DIR BUILD_DIR DRIVER CXX [gtest options]
# It never passes without running: what is missing is named, and the test fails.
set -euo pipefail
if [ $# -lt 4 ]; then
  echo "usage: run_peer.sh SOURCE_DIR BUILD_DIR DRIVER CXX [gtest options]" >&2
  exit 2
fi
src=$1 build=$2 driver=$3 cxx=$4
shift 4

missing=()
command -v qemu-system-x86_64 >/dev/null || missing+=("qemu-system-x86_64 (package qemu-system-x86)")
compgen -G "/boot/vmlinuz-*" >/dev/null || missing+=("a kernel in /boot (package linux-image-amd64)")
# busybox-static's busybox: the guest has no shared libraries.
busybox=/bin/busybox
if [ ! -x "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
  missing+=("a static /bin/busybox (package busybox-static)")
fi
command -v cpio >/dev/null || missing+=("cpio (package cpio)")
# The guest's bench server: Debian's ser2net with its libraries and the loader.
ser2net=$(PATH=$PATH:/usr/sbin command -v ser2net || true)
[ -n "$ser2net" ] && [ -f "$ser2net" ] || missing+=("ser2net (package ser2net)")
if [ ${#missing[@]} -gt 0 ]; then
  list=$(printf '%s, ' "${missing[@]}")
  echo "peer test cannot run: missing ${list%, }; 'scripts/install-deps.sh test' installs them" >&2
  exit 1
fi

# The guest's binaries, linked statically in a build of their own.
static="$build/static"
log="$build/static-build.log"
if ! { cmake -S "$src" -B "$static" -DCMAKE_BUILD_TYPE=Release -DTAVO_TESTS=OFF \
         -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_EXE_LINKER_FLAGS=-static &&
       cmake --build "$static" --target tavo -j2 &&
       "$cxx" -std=c++20 -O2 -Wall -Wextra -Wpedantic -static \
         "$src/tests/peer/modem_lines.cpp" -o "$static/modem_lines"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "peer test cannot run: the static build failed" >&2
  exit 1
fi

# ser2net's files at their own paths, for the guest's root: the program, what ldd says it and
# gensio's plugins (loaded by name when a connection needs them) link to, and the loader.
server="$build/ser2net-root"
rm -rf "$server"
stage() {
  local file
  for file in "$@"; do
    mkdir -p "$server$(dirname "$file")" && cp -L "$file" "$server$file" || return 1
  done
}
plugins=()
for file in /usr/libexec/*/gensio/*/*.so /usr/lib/*/gensio/*/*.so; do
  [ -f "$file" ] && plugins+=("$file")
done
libraries=$(for file in "$ser2net" "${plugins[@]}"; do ldd "$file" || true; done |
  sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) .*/\1/p' | sort -u)
# shellcheck disable=SC2086 # one path a word
if ! stage "$ser2net" "${plugins[@]}" $libraries; then
  echo "peer test cannot run: cannot copy ser2net's files into $server" >&2
  exit 1
fi

export TAVO_PEER_SER2NET_ROOT="$server"
export TAVO_PEER_WORK="$build/work"
export TAVO_PEER_GUEST_TAVO="$static/tavo"
export TAVO_PEER_MODEM_LINES="$static/modem_lines"
export TAVO_PEER_INIT="$src/tests/peer/guest_init.sh"
export TAVO_PEER_BUSYBOX="$busybox"
exec "$driver" "$@"
