#!/usr/bin/env bash
# Runs a command (normally `wine PROGRAM.exe ...`, or a whole test run) where wine cannot see
# a single serial device of this machine. Every time its server starts, wine's device manager
# looks at /dev/ttyS0, ttyUSB0 and ttyACM0, and a COM port whose link in the prefix is missing
# or dangling falls back to /dev/ttyS0; on a machine whose console is a serial line that would
# be the console. So the command runs in a mount and PID namespace of its own:
#
#   /dev        a fresh tmpfs: null, zero, random, urandom and tty bound from the host, a
#               private devpts (ptmx, pts/), shm, fd, stdin, stdout, stderr; nothing else
#   /run/user   a private tmpfs, so that the wine server of one run is never reached by
#               another (two runs meeting one server lose exit codes and output)
#   PIDs        when the command ends, every process it started ends with it (wineserver too)
#   COM ports   the prefix's dosdevices/com1 and com2 point at /dev/wincom1 and /dev/wincom2,
#               every other comN link is removed; a test makes those two names, inside the
#               namespace, links to pseudo-terminals it opened there
#
# Before it runs the command it looks through the new /dev and refuses (status 99) if any
# ttyS*, ttyUSB*, ttyACM*, ttyAMA*, tty<N> or console node is visible.
#
#   usage: wine-isolated.sh COMMAND [ARGS...]
#   WINEPREFIX   the prefix (default: $TMPDIR/tavo-wine-UID/prefix); made on first use, which
#                takes several seconds and about 700 MB, so keep it in a build tree or TMPDIR
#
# Runs on one prefix are taken in turn (a lock beside it). Inside the namespace a nested call
# just runs its command, so one wrapper around `ctest` lets every test share one wine server.
# As root it uses the namespaces directly; as another user it asks for a user namespace too.
# Without wine or unshare it says what is missing and fails (status 2).
set -euo pipefail

readonly marker=tavo-wine-dev
inside() { [ "$(findmnt -n -o SOURCE /dev 2>/dev/null | tail -n 1)" = "$marker" ]; }

# Refuses (status 99) when /dev shows a serial device or a console. The refusal's own test
# plants a file of such a name first (TAVO_WINE_PLANT, wrapper_test.sh), removed again here.
guard() {
  local planted=""
  if [ -n "${TAVO_WINE_PLANT:-}" ]; then
    planted="/dev/${TAVO_WINE_PLANT##*/}"
    touch "$planted"
  fi
  local f
  for f in /dev/* /dev/pts/*; do
    case "${f##*/}" in
      ttyS* | ttyUSB* | ttyACM* | ttyAMA* | tty[0-9]* | console)
        [ -z "$planted" ] || rm -f "$planted"
        echo "$0: $f is visible, wine is not started" >&2
        exit 99
        ;;
    esac
  done
}

# --- inside the new namespaces: build /dev, check it, pin the COM ports, run
if [ "${1:-}" = --inside ]; then
  shift
  exec 3</dev  # the host's /dev, still reachable once the new one covers it
  mount -t tmpfs -o mode=0755,size=8m,nosuid "$marker" /dev
  for node in null zero random urandom tty; do
    touch "/dev/$node"
    mount --no-canonicalize --bind "/proc/self/fd/3/$node" "/dev/$node"
  done
  exec 3<&-
  [ -c /dev/null ] && [ -c /dev/urandom ] || {
    echo "$0: the device nodes could not be bound into the new /dev" >&2
    exit 99
  }
  mkdir -m 755 /dev/pts
  mkdir -m 1777 /dev/shm
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts
  ln -s pts/ptmx /dev/ptmx
  mount -t tmpfs -o mode=1777,nosuid,nodev shm /dev/shm
  ln -s /proc/self/fd /dev/fd
  ln -s fd/0 /dev/stdin
  ln -s fd/1 /dev/stdout
  ln -s fd/2 /dev/stderr
  # Debian's wine looks for its server's socket in /run/user/UID first. A system without a
  # login manager (a container, a fresh root) has no /run/user: a private /run holds one.
  if [ -d /run/user ]; then
    mount -t tmpfs -o mode=0755 tavo-wine-run /run/user
  else
    mount -t tmpfs -o mode=0755 tavo-wine-run /run
    mkdir -m 0755 /run/user
  fi
  mkdir -m 0700 "/run/user/$(id -u)"

  guard

  if [ ! -d "$WINEPREFIX/dosdevices" ]; then
    echo "$0: making the wine prefix $WINEPREFIX (once; several seconds)" >&2
    wineboot --init </dev/null >/dev/null 2>&1 || true
    wineserver -w || true
  fi
  if [ -d "$WINEPREFIX/dosdevices" ]; then
    for link in "$WINEPREFIX"/dosdevices/com*; do
      [ -L "$link" ] && rm -f "$link"
    done
    ln -sfn /dev/wincom1 "$WINEPREFIX/dosdevices/com1"
    ln -sfn /dev/wincom2 "$WINEPREFIX/dosdevices/com2"
  fi
  # Wine's background services inherit the output of the first wine process; started here
  # with theirs on /dev/null, they never keep a reader of the command's output waiting.
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  status=0
  "$@" || status=$?
  wineserver -k 2>/dev/null || true
  exit "$status"
fi

if inside; then
  guard
  exec "$@"
fi
[ $# -gt 0 ] || {
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
}

missing=()
for tool in wine wineserver wineboot unshare findmnt flock; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "$0: cannot run wine here: missing ${missing[*]} (scripts/install-deps.sh test installs it)" >&2
  exit 2
fi

: "${WINEPREFIX:=${TMPDIR:-/tmp}/tavo-wine-$(id -u)/prefix}"
export WINEPREFIX WINEARCH=win64 WINEDEBUG="${WINEDEBUG:--all}"
# No desktop integration, no .NET or browser installers while the prefix is made.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-winemenubuilder.exe=d;mscoree=d;mshtml=d}"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"${WINEPREFIX%/}.lock"
flock 9

namespaces=(--mount --propagation private --pid --fork --mount-proc)
[ "$(id -u)" -eq 0 ] || namespaces=(--user --map-root-user "${namespaces[@]}")
exec unshare "${namespaces[@]}" "$(readlink -f "$0")" --inside "$@"
