#!/usr/bin/env bash
# wine-isolated.sh: the /dev a command sees holds no serial device and no console, and a
# serial or console node that shows up there anyway stops it before wine starts.
#   wrapper_test.sh WRAPPER
set -uo pipefail
wrapper="$1"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# What a command inside sees.
seen="$("$wrapper" sh -c 'ls -A /dev; echo "com1 -> $(readlink "$WINEPREFIX/dosdevices/com1")"')" ||
  fail "the wrapper did not run its command"
for node in null zero random urandom tty ptmx pts shm; do
  grep -qx "$node" <<<"$seen" || fail "/dev/$node is missing inside: $seen"
done
if grep -Eq '^(ttyS|ttyUSB|ttyACM|ttyAMA|tty[0-9]|console)' <<<"$seen"; then
  fail "a serial or console node is visible inside: $seen"
fi
grep -qx "com1 -> /dev/wincom1" <<<"$seen" || fail "COM1 is not pinned to /dev/wincom1: $seen"

# Each kind of node the guard knows stops the command; the command never runs.
for node in ttyS0 ttyUSB0 ttyACM0 ttyAMA0 tty1 console; do
  err="$(TAVO_WINE_PLANT="$node" "$wrapper" sh -c 'echo ran' 2>&1)"
  status=$?
  [ "$status" -eq 99 ] || fail "$node: status $status, not 99"
  grep -q "/dev/$node is visible" <<<"$err" || fail "$node: no reason given: $err"
  ! grep -q ran <<<"$err" || fail "$node: the command ran"
done

[ "$failures" -eq 0 ] && echo "wine-isolated.sh: all checks passed"
exit $((failures > 0))
