#!/usr/bin/env bash
# Installs the Debian packages that one kind of work needs, where they are missing:
#   install-deps.sh build   building tavo and running the demo
#   install-deps.sh test    the whole test suite: the build set, GoogleTest, the benchmark
#                           library, clang and libFuzzer for the fuzz targets, tmux for the
#                           terminal test, QEMU with a Debian kernel and busybox for the peer
#                           test, ser2net, pyserial and socat for the network test, mandoc for
#                           the man page, dpkg-dev for the package's dependencies, labgrid
#                           for the labgrid driver's test, srecord and binutils for the
#                           build-tool examples, mingw-w64 and wine for the Windows build
#                           and its tests.
# As root it runs apt-get; as another user it runs apt-get through sudo where sudo exists,
# and otherwise prints the one line to run as root and stops with status 1.
set -euo pipefail

build=(cmake g++ make jq nlohmann-json3-dev)
test=("${build[@]}" clang libclang-rt-dev libgtest-dev libbenchmark-dev tmux
  qemu-system-x86 linux-image-amd64 busybox-static cpio
  ser2net python3-serial socat mandoc dpkg-dev
  labgrid python3-labgrid srecord binutils
  g++-mingw-w64-x86-64-posix wine wine64)

case "${1:-}" in
  build) wanted=("${build[@]}") ;;
  test) wanted=("${test[@]}") ;;
  *)
    echo "usage: $0 build|test" >&2
    exit 2
    ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "$0: this is not a Debian system; install the equivalents of: ${wanted[*]}" >&2
  exit 1
fi

need=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || need+=("$package")
done
[ ${#need[@]} -eq 0 ] && exit 0

install=(apt-get install -y -qq --no-install-recommends "${need[@]}")
if [ "$(id -u)" -eq 0 ]; then
  run=()
elif command -v sudo >/dev/null 2>&1; then
  run=(sudo)
else
  echo "$0: missing packages: ${need[*]}" >&2
  echo "Installing them needs root, and there is no sudo here. Run as root:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${need[*]}" >&2
  exit 1
fi
echo "Installing: ${need[*]}"
"${run[@]}" apt-get update -qq
"${run[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}"
