#!/usr/bin/env bash
# install-deps.sh against a fake system: a dpkg that has only some packages, an id that says
# who runs it, and an apt-get and sudo that record how they were called. PATH holds nothing
# else, so "no sudo" really has none.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-deps.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# make_system UID HAS_SUDO INSTALLED...: a fresh fake bin directory in $work/bin.
make_system() {
  local uid="$1" sudo="$2"
  shift 2
  rm -rf "$work/bin" "$work/log" && mkdir -p "$work/bin"
  ln -s "$(command -v bash)" "$work/bin/bash"
  ln -s "$(command -v env)" "$work/bin/env"
  printf '#!/bin/sh\necho %s\n' "$uid" >"$work/bin/id"
  {
    echo '#!/bin/sh'
    echo 'for p in "$@"; do last="$p"; done'
    echo 'case " '"$*"' " in *" $last "*) printf "install ok installed" ;; *) exit 1 ;; esac'
  } >"$work/bin/dpkg-query"
  for tool in apt-get systemctl invoke-rc.d update-rc.d rm; do
    printf '#!/bin/sh\necho "%s $*" >>%s/log\n' "$tool" "$work" >"$work/bin/$tool"
  done
  if [ "$sudo" = yes ]; then
    printf '#!/bin/sh\necho "sudo $1" >>%s/log\nexec "$@"\n' "$work" >"$work/bin/sudo"
  fi
  chmod +x "$work/bin"/*
}

# expect NAME STATUS LOG_PATTERN ERR_PATTERN ARGS...: one run and what it must show.
expect() {
  local name="$1" status="$2" log="$3" err="$4"
  shift 4
  PATH="$work/bin" bash "$script" "$@" >"$work/out" 2>"$work/err"
  local got=$?
  local calls
  calls="$(paste -sd';' "$work/log" 2>/dev/null)"
  if [ "$got" != "$status" ] || ! grep -Eq -- "$log" <<<"${calls:-none}" ||
    ! grep -Eq -- "$err" <<<"$(cat "$work/err")"; then
    echo "FAIL $name: status $got (want $status)"
    echo "  calls: ${calls:-none}"
    sed 's/^/  stderr: /' "$work/err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

make_system 0 no
expect "root runs apt-get itself" 0 \
  '^apt-get update -qq;apt-get install -y -qq --no-install-recommends cmake g\+\+ make jq nlohmann-json3-dev$' '^$' build

make_system 1000 yes
expect "a user with sudo goes through sudo" 0 \
  '^sudo apt-get;apt-get update -qq;sudo env;apt-get install .* cmake g\+\+ make jq nlohmann-json3-dev$' '^$' build

make_system 1000 no
expect "a user without sudo gets the root line" 1 '^none$' \
  '^  apt-get update && apt-get install -y --no-install-recommends cmake g\+\+ make jq nlohmann-json3-dev$' build

make_system 1000 no cmake g++
expect "installed packages are not asked for" 1 '^none$' 'install -y --no-install-recommends make jq nlohmann-json3-dev$' build

make_system 1000 no cmake g++ make jq nlohmann-json3-dev
expect "nothing missing needs no root" 0 '^none$' '^$' build

make_system 1000 no
expect "the test set names the peer's, the network test's, the package's and labgrid's packages" 1 '^none$' \
  'clang .*libgtest-dev libbenchmark-dev tmux qemu-system-x86 linux-image-amd64 busybox-static cpio ser2net python3-serial socat mandoc dpkg-dev file lintian labgrid python3-labgrid' test

# ser2net's own service (Debian's configuration opens TCP ports onto /dev/ttyS0 and ttyS1)
# never starts: masked while it installs where systemd runs, otherwise disabled right after.
make_system 0 no
if [ -d /run/systemd/system ]; then
  service='^systemctl mask --quiet ser2net.service;apt-get update -qq;apt-get install .* ser2net .*;systemctl unmask --quiet ser2net.service;systemctl disable --now --quiet ser2net.service$'
else
  service='^apt-get update -qq;apt-get install .* ser2net .*;systemctl --root=/ --quiet disable ser2net.service;invoke-rc.d ser2net stop;update-rc.d ser2net disable$'
fi
expect "ser2net is installed with its own service disabled" 0 "$service" '^$' test
make_system 0 no ser2net
expect "an installed ser2net is left as it is" 0 '^apt-get update -qq;apt-get install [^;]*$' '^$' test

make_system 1000 no
expect "the fresh-root check needs debootstrap" 1 '^none$' 'no-install-recommends debootstrap$' fresh-root

expect "an unknown set is refused" 2 '^none$' 'usage' docs

exit $((failures != 0))
