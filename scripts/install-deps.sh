#!/usr/bin/env bash
# Installs the Debian packages that one kind of work needs, where they are missing:
#   install-deps.sh build       building tavo and running the demo
#   install-deps.sh package     the build set, and what `cpack -G DEB` needs (dpkg-dev, file)
#   install-deps.sh test        the whole test suite (the table below says which package is
#                               there for what)
#   install-deps.sh fresh-root  debootstrap, for scripts/fresh-root-check.sh
#   install-deps.sh unavailable PACKAGE
#                               prints why this release has no PACKAGE and exits 0 when it is
#                               known to lack it; otherwise prints nothing and exits 1. It
#                               installs nothing and needs no root.
# As root it runs apt-get; as another user it runs apt-get through sudo where sudo works (one
# that needs a password asks for it), and otherwise prints the one line to run as root and
# stops with status 1. Packages are installed without their recommendations, so every one
# a step uses is named here, even where another package would bring it along. A package
# this release lacks is left out, with a line saying so.
# A package whose own service would start with Debian's configuration (ser2net onto the
# machine's serial ports, labgrid's coordinator on every address: the services table) is
# installed with its service disabled. Every run checks that such an installed package's
# service is neither enabled nor running, and says what to run if it is.
set -euo pipefail

# The one table that decides. SETS: which sets install the package. LACKING: the releases
# whose archives have no such package (debian-NN by version, debian-CODENAME for testing,
# which has no version number). On a release not named in `known` apt decides instead: a
# package with no installation candidate there is left out.
known="debian-12 debian-13 debian-forky"
table='
# PACKAGE                  | SETS                | LACKING                | WHAT USES IT
cmake                      | build package test  |                        | the build
g++                        | build package test  |                        | the build
make                       | build package test  |                        | the build, the make example
jq                         | build package test  |                        | the demo
nlohmann-json3-dev         | build package test  |                        | the build
dpkg-dev                   | package test        |                        | cpack (dpkg-shlibdeps)
file                       | package test        |                        | cpack, the package test
clang                      | test                |                        | the fuzz build
libclang-rt-dev            | test                |                        | libFuzzer, sanitizers
libgtest-dev               | test                |                        | the unit tests
libbenchmark-dev           | test                |                        | the benchmarks
tmux                       | test                |                        | the terminal tests
util-linux                 | test                |                        | unshare, findmnt, flock
mount                      | test                |                        | the wine isolation
iproute2                   | test                |                        | ip, in the network tests
qemu-system-x86            | test                |                        | the peer test
linux-image-amd64          | test                |                        | the peer guest kernel
busybox-static             | test                |                        | the peer guest
cpio                       | test                |                        | the peer guest initrd
gzip                       | test                |                        | the peer guest initrd
python3                    | test                |                        | the Python tests
python3-serial             | test                |                        | the network tests
python3-yaml               | test                |                        | the labgrid test
python3-jsonschema         | test                |                        | the JSON schema tests (--json, --ports --json)
python3-pytest             | test                |                        | the labgrid test
python3-attr               | test                |                        | the labgrid driver
python3-venv               | test                |                        | pip install of the driver
python3-setuptools         | test                |                        | pip install of the driver
python3-wheel              | test                |                        | pip install of the driver
labgrid-coordinator        | test                | debian-12 debian-13    | the labgrid farm test
labgrid-exporter           | test                | debian-12 debian-13    | the labgrid farm test
labgrid-client             | test                | debian-12 debian-13    | the labgrid farm test
ser2net                    | test                |                        | the network tests, bench
mandoc                     | test                |                        | the man page
lintian                    | test                |                        | the package test
bash-completion            | test                |                        | the completion test
pkgconf                    | test                |                        | where the completion goes
binutils                   | test                |                        | objdump, objcopy
srecord                    | test                |                        | the build-tool examples
labgrid                    | test                | debian-13 debian-forky | labgrid-client (12)
python3-labgrid            | test                | debian-13              | the labgrid test
g++-mingw-w64-x86-64-posix | test                |                        | the Windows build
binutils-mingw-w64-x86-64  | test                |                        | the Windows tests (objdump)
wine                       | test                | debian-forky           | the Windows tests
wine64                     | test                | debian-forky           | the Windows tests
debootstrap                | fresh-root          |                        | fresh-root-check.sh
'

# This release, from os-release: its key in the table and its name in messages.
# TAVO_SYSROOT: where the files read here are found (a fake system in the script's own test).
sysroot="${TAVO_SYSROOT:-}"
os_release="$sysroot/etc/os-release"
ID="" VERSION_ID="" VERSION_CODENAME="" PRETTY_NAME=""
if [ -r "$os_release" ]; then
  # shellcheck disable=SC1090
  . "$os_release"
fi
case "$ID" in
  debian)
    if [ -n "$VERSION_ID" ]; then
      release="debian-$VERSION_ID" release_name="Debian $VERSION_ID ($VERSION_CODENAME)"
    elif [ "$VERSION_CODENAME" = sid ]; then
      release="debian-sid" release_name="Debian unstable (sid)"
    else
      release="debian-$VERSION_CODENAME" release_name="Debian testing ($VERSION_CODENAME)"
    fi
    ;;
  ubuntu) release="ubuntu-$VERSION_ID" release_name="Ubuntu $VERSION_ID ($VERSION_CODENAME)" ;;
  *) release="${ID:-unknown}-${VERSION_ID:-$VERSION_CODENAME}" release_name="${PRETTY_NAME:-this system}" ;;
esac

# The table's rows as PACKAGE|SETS|LACKING, blanks squeezed.
rows() {
  local name sets lacking
  while IFS='|' read -r name sets lacking _; do
    read -r name <<<"$name"
    if [ -z "$name" ] || [ "${name:0:1}" = "#" ]; then continue; fi
    read -r sets <<<"$sets"
    read -r lacking <<<"$lacking"
    echo "$name|$sets|$lacking"
  done <<<"$table"
}

# lacking PACKAGE: prints why this release has no PACKAGE, or fails.
lacking() {
  local package="$1" name sets lacking key value candidate=""
  if [[ " $known " == *" $release "* ]]; then
    while IFS='|' read -r name sets lacking; do
      if [ "$name" = "$package" ] && [[ " $lacking " == *" $release "* ]]; then
        echo "$release_name has no $package package"
        return 0
      fi
    done < <(rows)
    return 1
  fi
  # Elsewhere apt's lists decide, once there are lists to ask.
  command -v apt-cache >/dev/null 2>&1 || return 1
  compgen -G "$sysroot/var/lib/apt/lists/*_Packages*" >/dev/null || return 1
  while read -r key value; do
    [ "$key" = Candidate: ] && candidate="$value"
  done < <(apt-cache policy "$package" 2>/dev/null)
  if [ -z "$candidate" ] || [ "$candidate" = "(none)" ]; then
    echo "$release_name has no $package package (apt finds no candidate)"
    return 0
  fi
  return 1
}

usage() {
  echo "usage: $0 build|package|test|fresh-root, or $0 unavailable PACKAGE" >&2
  exit 2
}

case "${1:-}" in
  build | package | test | fresh-root) set_name="$1" ;;
  unavailable)
    [ $# -eq 2 ] || usage
    lacking "$2"
    exit
    ;;
  *) usage ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "$0: this is not a Debian system; install the equivalents of the $set_name set in $0" >&2
  exit 1
fi

installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }

# What the set wants on this release: the table's rows for the set, less what the release
# lacks (said once per package).
wanted=()
while IFS='|' read -r name sets _; do
  [[ " $sets " == *" $set_name "* ]] || continue
  if why="$(lacking "$name")"; then
    echo "Left out: $why"
  else
    wanted+=("$name")
  fi
done < <(rows)

need=()
for package in "${wanted[@]}"; do
  installed "$package" || need+=("$package")
done

systemd=no
[ -d "$sysroot/run/systemd/system" ] && systemd=yes

# The packages that start a service of their own when installed, which no test wants: the
# service's name (the systemd unit NAME.service, and where the package has one, the init
# script), what Debian's configuration makes it do, and when that may be what the owner wants.
services='
# PACKAGE           | INIT SCRIPT | WITH DEBIAN'"'"'S CONFIGURATION IT                                                      | UNLESS
ser2net             | ser2net     | serves TCP ports 2000, 2001, 3000 and 3001 onto /dev/ttyS0 and /dev/ttyS1 | /etc/ser2net.yaml is yours
labgrid-coordinator |             | listens on TCP port 20408 of every address of this machine               | this machine is your labgrid coordinator
'
# service_field PACKAGE N: field N (2 the init script, 3 what it does, 4 unless) of its row;
# fails for a package that has no service.
service_field() {
  local name init does unless value
  while IFS='|' read -r name init does unless; do
    read -r name <<<"$name"
    [ "$name" = "$1" ] || continue
    case "$2" in 2) value="$init" ;; 3) value="$does" ;; 4) value="$unless" ;; esac
    read -r value <<<"$value"
    echo "$value"
    return 0
  done <<<"$services"
  return 1
}
# with_service PACKAGE...: those of the packages that have a service of their own.
with_service() {
  local package
  for package in "$@"; do
    if service_field "$package" 2 >/dev/null; then echo "$package"; fi
  done
}

# service_off PACKAGE: the commands, one a line, that leave its service disabled and stopped.
# Where systemd runs, systemctl does both; elsewhere the unit is disabled offline (or its
# link removed, without systemctl) and the init script, where there is one, stopped and
# disabled.
service_off() {
  local init
  init="$(service_field "$1" 2)"
  if [ $systemd = yes ]; then
    echo "systemctl disable --now $1.service"
  else
    if command -v systemctl >/dev/null 2>&1; then
      echo "systemctl --root=/ --quiet disable $1.service"
    else
      echo "rm -f /etc/systemd/system/multi-user.target.wants/$1.service"
    fi
    if [ -n "$init" ]; then
      echo "update-rc.d $init disable"
      echo "invoke-rc.d $init stop"
    fi
  fi
}

# service_line SEPARATOR PACKAGE: service_off's commands on one line, a stop after a plain
# "; " (it fails where there is nothing to stop).
service_line() {
  local sep="$1" out="" command
  while read -r command; do
    if [[ "$command" == invoke-rc.d* ]]; then
      out+="; $command"
    else
      out+="${out:+$sep}$command"
    fi
  done < <(service_off "$2")
  echo "$out"
}

# service_check PACKAGE: with PACKAGE installed, says what to run if its service is enabled
# or running.
service_check() {
  local package="$1" init state=() pid masked=no
  installed "$package" || return 0
  init="$(service_field "$package" 2)"
  [ "$sysroot/etc/systemd/system/$package.service" -ef /dev/null ] && masked=yes
  if [ $masked = no ] && compgen -G "$sysroot/etc/systemd/system/*.wants/$package.service" >/dev/null; then
    state+=(enabled)
  elif [ $systemd = no ] && [ -n "$init" ] && compgen -G "$sysroot/etc/rc[2-5].d/S*$init" >/dev/null; then
    state+=(enabled)
  fi
  if [ $systemd = yes ]; then
    systemctl is-active --quiet "$package.service" 2>/dev/null && state+=(running)
  elif [ -n "$init" ] && [ -r "$sysroot/run/$init.pid" ] && pid="$(<"$sysroot/run/$init.pid")" &&
    [ -n "$pid" ] && [ -d "/proc/$pid" ]; then
    state+=(running)
  fi
  [ ${#state[@]} -gt 0 ] || return 0
  echo "Warning: $package's own service is ${state[*]// / and }. With Debian's configuration it" \
    "$(service_field "$package" 3). Unless $(service_field "$package" 4), run as root:" \
    "$(service_line '; ' "$package")" >&2
}
# services_check: service_check for every package of the services table.
services_check() {
  local name _
  while IFS='|' read -r name _; do
    read -r name <<<"$name"
    if [ -z "$name" ] || [ "${name:0:1}" = "#" ]; then continue; fi
    service_check "$name"
  done <<<"$services"
}

if [ ${#need[@]} -eq 0 ]; then
  services_check
  exit 0
fi

# Who installs: root itself; sudo where it works or asks for a password; otherwise the root
# line is printed. A sudo that refuses outright (not in the sudoers file) is no way in.
refused=""
if [ "$(id -u)" -eq 0 ]; then
  run=()
elif ! command -v sudo >/dev/null 2>&1; then
  refused="there is no sudo here"
elif answer="$(LC_ALL=C sudo -n -v 2>&1)"; then
  run=(sudo)
elif [[ "$answer" == *"password is required"* ]]; then
  run=(sudo)
else
  # Its last line says why (a line before it may be a warning about the host name).
  refused="sudo refuses (${answer##*$'\n'})"
fi

# The packages to install that bring a service of their own.
served=($(with_service "${need[@]}"))

if [ -n "$refused" ]; then
  line="apt-get update && apt-get install -y --no-install-recommends ${need[*]}"
  for package in "${served[@]}"; do
    line+=" && $(service_line ' && ' "$package")"
  done
  echo "$0: missing packages: ${need[*]}" >&2
  echo "Installing them needs root, and $refused. Run as root:" >&2
  echo "  $line" >&2
  exit 1
fi

# Such a service never starts with Debian's configuration: where systemd runs, its unit is
# masked while the package installs, then unmasked and disabled; elsewhere it is disabled
# and its init script stopped right after (ser2net opens no serial device before a client
# connects).
echo "Installing: ${need[*]}"
if [ $systemd = yes ]; then
  for package in "${served[@]}"; do
    "${run[@]}" systemctl mask --quiet "$package.service"
  done
fi
"${run[@]}" apt-get update -qq
# On a release the table does not know, apt's fresh lists say what it has.
if [[ " $known " != *" $release "* ]]; then
  have=()
  for package in "${need[@]}"; do
    if why="$(lacking "$package")"; then
      echo "Left out: $why"
    else
      have+=("$package")
    fi
  done
  need=("${have[@]}")
  kept=()
  for package in "${served[@]}"; do
    if [[ " ${need[*]} " == *" $package "* ]]; then
      kept+=("$package")
    elif [ $systemd = yes ]; then
      "${run[@]}" systemctl unmask --quiet "$package.service"
    fi
  done
  served=("${kept[@]}")
  [ ${#need[@]} -gt 0 ] || { services_check; exit 0; }
fi
"${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
for package in "${served[@]}"; do
  [ $systemd = no ] || "${run[@]}" systemctl unmask --quiet "$package.service"
  while read -r -a off; do
    "${run[@]}" "${off[@]}" >/dev/null 2>&1 || [ "${off[0]}" = invoke-rc.d ]
  done < <(service_off "$package")
  echo "$package's own service is disabled; the tests start $package themselves"
done
services_check
