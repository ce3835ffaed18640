#!/usr/bin/env bash
# Installs the Debian packages that one kind of work needs, where they are missing:
#   install-deps.sh build   building tavo and running the demo
#   install-deps.sh test    the whole test suite: the build set, GoogleTest, the benchmark
#                           library, clang and libFuzzer for the fuzz targets, tmux for the
#                           terminal test, QEMU with a Debian kernel and busybox for the peer
#                           test, ser2net, pyserial and socat for the network test, mandoc for
#                           the man page, dpkg-dev, file and lintian for the package, labgrid
#                           for the labgrid driver's test, srecord and binutils for the
#                           build-tool examples, mingw-w64 and wine for the Windows build
#                           and its tests.
#   install-deps.sh fresh-root  debootstrap, for scripts/fresh-root-check.sh
# As root it runs apt-get; as another user it runs apt-get through sudo where sudo exists,
# and otherwise prints the one line to run as root and stops with status 1. Packages are
# installed without their recommendations, so every one a step needs is named here.
# ser2net is installed with its service disabled: Debian's default configuration would open
# TCP ports 2000, 2001, 3000 and 3001 onto /dev/ttyS0 and /dev/ttyS1.
set -euo pipefail

build=(cmake g++ make jq nlohmann-json3-dev)
test=("${build[@]}" clang libclang-rt-dev libgtest-dev libbenchmark-dev tmux
  qemu-system-x86 linux-image-amd64 busybox-static cpio
  ser2net python3-serial socat mandoc dpkg-dev file lintian
  labgrid python3-labgrid srecord binutils
  g++-mingw-w64-x86-64-posix wine wine64)
fresh_root=(debootstrap)

case "${1:-}" in
  build) wanted=("${build[@]}") ;;
  test) wanted=("${test[@]}") ;;
  fresh-root) wanted=("${fresh_root[@]}") ;;
  *)
    echo "usage: $0 build|test|fresh-root" >&2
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
# ser2net's own service never starts with Debian's configuration: where systemd runs, the
# unit is masked while the package installs, then unmasked and disabled; elsewhere its init
# script is stopped and disabled right after (it opens no serial device before a client
# connects).
ser2net=no
[[ " ${need[*]} " == *" ser2net "* ]] && ser2net=yes
systemd=no
[ -d /run/systemd/system ] && systemd=yes

echo "Installing: ${need[*]}"
if [ $ser2net = yes ] && [ $systemd = yes ]; then
  "${run[@]}" systemctl mask --quiet ser2net.service
fi
"${run[@]}" apt-get update -qq
"${run[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}"
if [ $ser2net = yes ]; then
  if [ $systemd = yes ]; then
    "${run[@]}" systemctl unmask --quiet ser2net.service
    "${run[@]}" systemctl disable --now --quiet ser2net.service
  else
    # Offline where systemd is there but not running; without systemd the package's link
    # would only wait for one.
    if command -v systemctl >/dev/null 2>&1; then
      "${run[@]}" systemctl --root=/ --quiet disable ser2net.service
    else
      "${run[@]}" rm -f /etc/systemd/system/multi-user.target.wants/ser2net.service
    fi
    "${run[@]}" invoke-rc.d ser2net stop >/dev/null 2>&1 || true
    "${run[@]}" update-rc.d ser2net disable >/dev/null 2>&1 || true
  fi
  echo "ser2net's own service is disabled; the tests start ser2net themselves"
fi
