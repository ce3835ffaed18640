#!/usr/bin/env bash
# install-deps.sh against a fake system: a dpkg that has only some packages, an id that says
# who runs it, an os-release that says which release it is, and an apt-get, systemctl and sudo
# that record how they were called, in a directory that stands for / (TAVO_SYSROOT). PATH
# holds nothing else, so "no sudo" really has none.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-deps.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

bookworm='ID=debian\nVERSION_ID="12"\nVERSION_CODENAME=bookworm\n'
trixie='ID=debian\nVERSION_ID="13"\nVERSION_CODENAME=trixie\n'
forky='ID=debian\nVERSION_CODENAME=forky\nPRETTY_NAME="Debian GNU/Linux forky/sid"\n'
noble='ID=ubuntu\nVERSION_ID="24.04"\nVERSION_CODENAME=noble\n'

# make_system UID SUDO RELEASE INSTALLED...: a fresh fake system in $work/root and $work/bin.
# SUDO: no (none), yes (works without a password), password (asks for one), refuses (the user
# is not in the sudoers file). RELEASE: one of the os-release texts above.
make_system() {
  local uid="$1" sudo="$2" release="$3"
  shift 3
  rm -rf "$work/bin" "$work/root" "$work/log" "$work/active" && mkdir -p "$work/bin" "$work/root/etc"
  printf "$release" >"$work/root/etc/os-release"
  printf '#!/bin/sh\necho %s\n' "$uid" >"$work/bin/id"
  {
    echo '#!/bin/sh'
    echo 'for p in "$@"; do last="$p"; done'
    echo 'case " '"$*"' " in *" $last "*) printf "install ok installed" ;; *) exit 1 ;; esac'
  } >"$work/bin/dpkg-query"
  for tool in apt-get invoke-rc.d update-rc.d rm; do
    printf '#!/bin/sh\necho "%s $*" >>%s/log\n' "$tool" "$work" >"$work/bin/$tool"
  done
  # is-active answers from $work/active and is not a change, so it is not recorded.
  {
    echo '#!/bin/sh'
    echo "[ \"\$1\" = is-active ] && { [ -e $work/active ]; exit; }"
    echo "echo \"systemctl \$*\" >>$work/log"
  } >"$work/bin/systemctl"
  case "$sudo" in
    yes) printf '#!/bin/sh\necho "sudo $1" >>%s/log\n[ "$1" = -n ] && exit 0\nexec "$@"\n' "$work" ;;
    password)
      printf '#!/bin/sh\necho "sudo $1" >>%s/log\n' "$work"
      printf '[ "$1" = -n ] && { echo "sudo: a password is required" >&2; exit 1; }\nexec "$@"\n'
      ;;
    refuses)
      printf '#!/bin/sh\necho "sudo $1" >>%s/log\necho "sudo: unable to resolve host vm" >&2\n' "$work"
      printf 'echo "Sorry, user u may not run sudo on vm." >&2\nexit 1\n'
      ;;
  esac >"$work/bin/sudo"
  [ "$sudo" = no ] && rm "$work/bin/sudo"
  chmod +x "$work/bin"/*
  # Linked after the chmod, which would reach through a link to the real program.
  ln -s "$(command -v bash)" "$work/bin/bash"
  ln -s "$(command -v env)" "$work/bin/env"
}

# apt_knows PACKAGE...: apt lists in the fake system, and an apt-cache with a candidate for
# just these packages; with after_update=yes the lists come only with apt-get update.
apt_knows() {
  local lists="$work/root/var/lib/apt/lists"
  mkdir -p "$lists"
  if [ "${after_update:-}" = yes ]; then
    printf 'if [ "$1" = update ]; then : >%s/archive_dists_noble_main_binary-amd64_Packages; fi\n' "$lists" >>"$work/bin/apt-get"
  else
    : >"$lists/archive_dists_noble_main_binary-amd64_Packages"
  fi
  {
    echo '#!/bin/sh'
    echo 'echo "$2:"'
    echo 'case " '"$*"' " in *" $2 "*) echo "  Candidate: 1.0" ;; *) echo "  Candidate: (none)" ;; esac'
  } >"$work/bin/apt-cache"
  chmod +x "$work/bin/apt-cache"
}

# expect NAME STATUS LOG_PATTERN OUT_PATTERN ERR_PATTERN ARGS...: one run and what it must
# show: its status, the calls it made (joined by ;), its standard output and its errors.
expect() {
  local name="$1" status="$2" log="$3" out="$4" err="$5"
  shift 5
  rm -f "$work/log"
  PATH="$work/bin" TAVO_SYSROOT="$work/root" bash "$script" "$@" >"$work/out" 2>"$work/err"
  local got=$?
  local calls
  calls="$(paste -sd';' "$work/log" 2>/dev/null)"
  if [ "$got" != "$status" ] || ! grep -Eq -- "$log" <<<"${calls:-none}" ||
    ! grep -Eq -- "$out" <<<"$(cat "$work/out")" || ! grep -Eq -- "$err" <<<"$(cat "$work/err")"; then
    echo "FAIL $name: status $got (want $status)"
    echo "  calls: ${calls:-none}"
    sed 's/^/  stdout: /' "$work/out"
    sed 's/^/  stderr: /' "$work/err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

build='cmake g\+\+ make jq nlohmann-json3-dev'
# What the test set leaves out on Debian 12: labgrid 0.4 there has no coordinator of its own.
bookworm_left='^Left out: Debian 12 \(bookworm\) has no labgrid-client package$'

# Who installs, and how.
make_system 0 no "$bookworm"
expect "root runs apt-get itself" 0 \
  "^apt-get update -qq;apt-get install -y -qq --no-install-recommends $build\$" "^Installing: $build\$" '^$' build
make_system 1000 yes "$bookworm"
expect "a user with sudo goes through sudo" 0 \
  "^sudo -n;sudo apt-get;apt-get update -qq;sudo env;apt-get install .* $build\$" '' '^$' build
make_system 1000 password "$bookworm"
expect "a sudo that asks for a password still asks" 0 \
  "^sudo -n;sudo apt-get;apt-get update -qq;sudo env;apt-get install .* $build\$" '' '^$' build
make_system 1000 no "$bookworm"
expect "a user without sudo gets the root line" 1 '^none$' '^$' \
  "no sudo here. Run as root:
  apt-get update && apt-get install -y --no-install-recommends $build\$" build
make_system 1000 refuses "$bookworm"
expect "a sudo that refuses is as good as none" 1 '^sudo -n$' '^$' \
  "sudo refuses \(Sorry, user u may not run sudo on vm.\). Run as root:
  apt-get update && apt-get install -y --no-install-recommends $build\$" build
make_system 1000 no "$bookworm" cmake g++
expect "installed packages are not asked for" 1 '^none$' '^$' 'install -y --no-install-recommends make jq nlohmann-json3-dev$' build
make_system 1000 no "$bookworm" cmake g++ make jq nlohmann-json3-dev
expect "nothing missing needs no root" 0 '^none$' '^$' '^$' build

# Every package a test runs is named, whatever else would bring it along.
make_system 1000 no "$bookworm"
expect "the test set names what the tests run" 1 '^none$' "$bookworm_left" \
  'clang .*libgtest-dev libbenchmark-dev tmux util-linux mount iproute2 qemu-system-x86 linux-image-amd64 busybox-static cpio gzip python3 python3-serial python3-yaml python3-jsonschema python3-pytest python3-attr python3-venv python3-setuptools python3-wheel ser2net mandoc lintian bash-completion pkgconf binutils srecord labgrid python3-labgrid g\+\+-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64( |$)' test
make_system 1000 no "$bookworm"
expect "cpack's set is the build's, dpkg-dev and file" 1 '^none$' '^$' "install -y --no-install-recommends $build dpkg-dev file\$" package
make_system 1000 no "$bookworm"
expect "the fresh-root check needs debootstrap" 1 '^none$' '^$' 'no-install-recommends debootstrap$' fresh-root

# Per release: what one lacks is left out of the install, with a line saying why.
# RELEASE | SET | LEFT OUT (stdout) | INSTALL LINE MUST HOLD | ... AND MUST NOT HOLD
while IFS='|' read -r release left holds lacks; do
  make_system 0 no "${!release}"
  expect "$release: the test set leaves out what it lacks" 0 "install .*$holds" "$left" '^$' test
  if [ -n "$lacks" ] && grep -Eq -- "$lacks" <<<"$(cat "$work/log")"; then
    echo "FAIL $release: the install asks for a package the release lacks ($lacks)"
    failures=$((failures + 1))
  fi
done <<'EOF'
bookworm|^Installing: |labgrid python3-labgrid .* wine wine64;|
bookworm|^Left out: Debian 12 \(bookworm\) has no labgrid-coordinator package$|python3-wheel ser2net|labgrid-(coordinator|exporter|client)
trixie|^Left out: Debian 13 \(trixie\) has no labgrid package$|x86-64 wine wine64;| (python3-)?labgrid( |$)
trixie|^Left out: Debian 13 \(trixie\) has no python3-labgrid package$|python3-attr python3-venv python3-setuptools python3-wheel ser2net|
trixie|^Left out: Debian 13 \(trixie\) has no labgrid-exporter package$|python3-wheel ser2net|
forky|^Left out: Debian testing \(forky\) has no wine package$|srecord python3-labgrid g\+\+-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64;| labgrid |wine
forky|^Left out: Debian testing \(forky\) has no wine64 package$|python3-labgrid|
forky|^Left out: Debian testing \(forky\) has no labgrid package$|python3-labgrid|
forky|^Left out: Debian testing \(forky\) has no wine package$|python3-wheel labgrid-coordinator labgrid-exporter labgrid-client ser2net|
EOF

# The query the tests use: one line and status 0 where the release is known to lack the
# package, nothing and status 1 otherwise. It needs no root and installs nothing.
# RELEASE | PACKAGE | STATUS | OUTPUT
while IFS='|' read -r release package status output; do
  make_system 1000 no "${!release}"
  expect "$release: unavailable $package" "$status" '^none$' "^$output\$" '^$' unavailable "$package"
done <<'EOF'
bookworm|labgrid|1|
bookworm|wine|1|
bookworm|labgrid-coordinator|0|Debian 12 \(bookworm\) has no labgrid-coordinator package
trixie|labgrid|0|Debian 13 \(trixie\) has no labgrid package
trixie|python3-labgrid|0|Debian 13 \(trixie\) has no python3-labgrid package
trixie|wine|1|
trixie|labgrid-client|0|Debian 13 \(trixie\) has no labgrid-client package
forky|wine|0|Debian testing \(forky\) has no wine package
forky|wine64|0|Debian testing \(forky\) has no wine64 package
forky|labgrid|0|Debian testing \(forky\) has no labgrid package
forky|python3-labgrid|1|
forky|labgrid-coordinator|1|
forky|labgrid-exporter|1|
forky|cmake|1|
forky|no-such-package|1|
noble|wine|1|
EOF
make_system 1000 no "$noble"
apt_knows cmake wine
expect "elsewhere apt's candidates decide" 0 '^none$' '^Ubuntu 24.04 \(noble\) has no linux-image-amd64 package \(apt finds no candidate\)$' '^$' \
  unavailable linux-image-amd64
expect "a package apt has is not unavailable" 1 '^none$' '^$' '^$' unavailable wine
make_system 0 no "$noble"
apt_knows "${build//\\/} dpkg-dev"
expect "elsewhere the install leaves out what apt has not" 0 "install .* $build dpkg-dev\$" \
  '^Left out: Ubuntu 24.04 \(noble\) has no file package \(apt finds no candidate\)$' '^$' package
make_system 0 no "$noble"
after_update=yes apt_knows "${build//\\/} dpkg-dev"
expect "elsewhere apt's lists are asked again once updated" 0 "^apt-get update -qq;apt-get install .* $build dpkg-dev\$" \
  '^Left out: Ubuntu 24.04 \(noble\) has no file package \(apt finds no candidate\)$' '^$' package
expect "unavailable takes one package" 2 '^none$' '^$' 'usage' unavailable
expect "an unknown set is refused" 2 '^none$' '^$' 'usage' docs

# ser2net's own service (Debian's configuration opens TCP ports onto /dev/ttyS0 and ttyS1)
# never starts: masked while it installs where systemd runs, otherwise disabled right after.
# The root line says the same, and every run checks an installed ser2net's service.
with_systemd() { mkdir -p "$work/root/run/systemd/system"; }
make_system 0 no "$bookworm" && with_systemd
expect "where systemd runs, ser2net is masked while it installs" 0 \
  '^systemctl mask --quiet ser2net.service;apt-get update -qq;apt-get install .* ser2net .*;systemctl unmask --quiet ser2net.service;systemctl disable --now ser2net.service$' \
  "service is disabled" '^$' test
make_system 0 no "$bookworm"
expect "elsewhere ser2net's service is disabled after the install" 0 \
  '^apt-get update -qq;apt-get install .* ser2net .*;systemctl --root=/ --quiet disable ser2net.service;update-rc.d ser2net disable;invoke-rc.d ser2net stop$' \
  "service is disabled" '^$' test
make_system 1000 no "$bookworm" && with_systemd
expect "the root line disables ser2net's service where systemd runs" 1 '^none$' "$bookworm_left" \
  'apt-get install -y --no-install-recommends .* wine64 && systemctl disable --now ser2net.service$' test
make_system 1000 no "$bookworm"
expect "the root line disables ser2net's service without systemd" 1 '^none$' "$bookworm_left" \
  'wine64 && systemctl --root=/ --quiet disable ser2net.service && update-rc.d ser2net disable; invoke-rc.d ser2net stop$' test
make_system 1000 no "$bookworm" ser2net
expect "an installed ser2net is not in the root line" 1 '^none$' "$bookworm_left" 'x86-64 wine wine64$' test

# labgrid's coordinator (Debian testing) listens on every address once installed: its service
# is kept off as ser2net's is, and it has no init script.
make_system 0 no "$forky" && with_systemd
expect "where systemd runs, the coordinator is masked with ser2net while they install" 0 \
  '^systemctl mask --quiet labgrid-coordinator.service;systemctl mask --quiet ser2net.service;apt-get update -qq;apt-get install .* labgrid-coordinator .* ser2net .*;systemctl unmask --quiet labgrid-coordinator.service;systemctl disable --now labgrid-coordinator.service;systemctl unmask --quiet ser2net.service;systemctl disable --now ser2net.service$' \
  "labgrid-coordinator's own service is disabled" '^$' test
make_system 1000 no "$forky"
expect "the root line disables the coordinator's unit, which has no init script" 1 '^none$' '' \
  'systemctl --root=/ --quiet disable labgrid-coordinator.service && systemctl --root=/ --quiet disable ser2net.service && update-rc.d ser2net disable; invoke-rc.d ser2net stop$' test
make_system 1000 no "$forky" cmake g++ make jq nlohmann-json3-dev dpkg-dev file labgrid-coordinator
with_systemd && mkdir -p "$work/root/etc/systemd/system/multi-user.target.wants"
: >"$work/root/etc/systemd/system/multi-user.target.wants/labgrid-coordinator.service"
expect "a second run warns of the coordinator's enabled service" 0 '^none$' '^$' \
  "^Warning: labgrid-coordinator's own service is enabled\. With Debian's configuration it listens on TCP port 20408 of every address of this machine\. Unless this machine is your labgrid coordinator, run as root: systemctl disable --now labgrid-coordinator.service$" package

# A second run, after root ran some other line: nothing to install, and the check names the
# service's state and what to run.
# SYSTEMD | STATE TO MAKE | WARNING
s2n=(cmake g++ make jq nlohmann-json3-dev dpkg-dev file ser2net)
while IFS='|' read -r systemd state warning; do
  make_system 1000 no "$bookworm" "${s2n[@]}"
  [ "$systemd" = yes ] && with_systemd
  mkdir -p "$work/root/etc/systemd/system/multi-user.target.wants" "$work/root/etc/rc2.d" "$work/root/run"
  case "$state" in
    wanted) : >"$work/root/etc/systemd/system/multi-user.target.wants/ser2net.service" ;;
    masked)
      : >"$work/root/etc/systemd/system/multi-user.target.wants/ser2net.service"
      ln -s /dev/null "$work/root/etc/systemd/system/ser2net.service"
      ;;
    rc-link) : >"$work/root/etc/rc2.d/S01ser2net" ;;
    active) : >"$work/active" ;;
    pidfile) echo $$ >"$work/root/run/ser2net.pid" ;;
    stale-pidfile) echo 999999999 >"$work/root/run/ser2net.pid" ;;
  esac
  expect "a second run with ser2net's service $state (systemd: $systemd)" 0 '^none$' '^$' "$warning" package
done <<'EOF'
yes|none|^$
yes|wanted|^Warning: ser2net's own service is enabled\. .*run as root: systemctl disable --now ser2net.service$
yes|active|^Warning: ser2net's own service is running\. .*run as root: systemctl disable --now ser2net.service$
yes|masked|^$
yes|rc-link|^$
no|none|^$
no|wanted|^Warning: ser2net's own service is enabled\. .*run as root: systemctl --root=/ --quiet disable ser2net.service; update-rc.d ser2net disable; invoke-rc.d ser2net stop$
no|rc-link|^Warning: ser2net's own service is enabled\.
no|pidfile|^Warning: ser2net's own service is running\.
no|stale-pidfile|^$
EOF
make_system 1000 no "$bookworm" cmake g++ make jq nlohmann-json3-dev dpkg-dev file
: >"$work/active" && with_systemd
expect "without ser2net there is nothing to check" 0 '^none$' '^$' '^$' package

exit $((failures != 0))
