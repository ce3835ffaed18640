#!/usr/bin/env bash
# The build-tool examples as a firmware developer uses them: `make load` (the Intel HEX
# file, and the same firmware as Motorola S-records), `make watch` with a rebuild while it
# runs, and the CMake `load` target, each in a scratch directory against the simulator on
# COM2. tavo reads the records itself: the emulator's memory in the simulator's report must
# hold the HEX file's bytes at their addresses less 0xE000 and 0xFF everywhere the HEX file
# left unwritten; the line and tavo.set as a download leaves them.
# Usage: examples_test.sh TAVO SOURCE_DIR
set -uo pipefail
tavo="$1"
src="$2"
work="$(mktemp -d)"
watcher=""
cleanup() {
  # The watch's tavo, if a failure left it running: stopped by its own pid.
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0

for tool in srec_cat make cmake python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL: $tool is not installed (scripts/install-deps.sh test installs it)"
    exit 1
  fi
done

# expect HEX OUT: the image the HEX file stands for, read by a parser of its own: 8 KB of
# 0xFF with the data records at their addresses less 0xE000.
expect() {
  python3 - "$1" "$2" <<'PY'
import sys
image = bytearray(b"\xff" * 0x2000)
for line in open(sys.argv[1]):
    record = bytes.fromhex(line.strip()[1:])
    assert sum(record) & 0xFF == 0, "checksum"
    count, address, kind = record[0], (record[1] << 8) | record[2], record[3]
    if kind == 0:
        image[address - 0xE000:address - 0xE000 + count] = record[4:4 + count]
open(sys.argv[2], "wb").write(image)
PY
}
expect "$src/examples/firmware/monitor.hex" "$work/expected.bin"

# check NAME DIR IMAGE [EXPECTED]: the report in DIR shows a 2764 download of the expected
# image (the last one, in a watch) and tavo.set names IMAGE.
check() {
  local name="$1" dir="$2" image="$3" expected="${4:-$work/expected.bin}"
  if ! python3 - "$dir/report.json" "$expected" "$dir/tavo.set" "$image" <<'PY'; then
import json, sys
report = json.load(open(sys.argv[1]))
expected = open(sys.argv[2], "rb").read()
memory = bytes.fromhex(report["memory"])
problems = []
if memory[:len(expected)] != expected:
    problems.append("the emulator's memory differs from the HEX file's image")
if report["errors"]:
    problems.append("protocol errors: %s" % report["errors"])
if report["target"] != "running":
    problems.append("the target was left in reset")
saved = open(sys.argv[3], "rb").read()
image = sys.argv[4].encode()
if saved[2:2 + len(image)] != image or saved[2 + len(image)] != 0 or saved[85] != 3 \
        or saved[0:2] != b"\xf0\x02":
    problems.append("tavo.set does not hold %s as a 2764 on COM2" % sys.argv[4])
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
PY
    echo "FAIL: $name"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

ports() {
  export TAVO_COM1="$1/no-COM1" TAVO_COM3="$1/no-COM3" TAVO_COM4="$1/no-COM4"
  export TAVO_COM2="sim:$1/report.json"
}

# make load, the Intel HEX file as it is.
mkdir -p "$work/make" && ports "$work/make"
(cd "$work/make" && make -s -f "$src/examples/make/Makefile" TAVO="$tavo" load >out.txt 2>&1) ||
  { echo "FAIL: make load: $(cat "$work/make/out.txt")"; failures=$((failures + 1)); }
check "make load (Intel HEX)" "$work/make" monitor.hex

# make load, the same firmware as Motorola S-records.
mkdir -p "$work/srec/fw" && ports "$work/srec"
srec_cat "$src/examples/firmware/monitor.hex" -Intel -o "$work/srec/fw/monitor.s19" -Motorola
(cd "$work/srec" && make -s -f "$src/examples/make/Makefile" TAVO="$tavo" \
  FIRMWARE=fw/monitor.s19 load >out.txt 2>&1) ||
  { echo "FAIL: make load (S-records): $(cat "$work/srec/out.txt")"; failures=$((failures + 1)); }
check "make load (Motorola S-records)" "$work/srec" monitor.s19

# make watch, and `make rom` after the firmware changed: loaded again.
mkdir -p "$work/watch/fw" && ports "$work/watch"
cp "$src/examples/firmware/monitor.hex" "$work/watch/fw/monitor.hex"
(cd "$work/watch" && exec make -s -f "$src/examples/make/Makefile" TAVO="$tavo" \
  FIRMWARE=fw/monitor.hex watch >out.txt 2>&1) &
make_pid=$!
# loads N: waits (at most 30 s) until the watch's transcript shows N loads.
loads() {
  local i
  for i in $(seq 300); do
    [ "$(grep -c ' load [0-9]* monitor.hex: loaded ' "$work/watch/out.txt" 2>/dev/null)" -ge "$1" ] &&
      return 0
    sleep 0.1
  done
  return 1
}
# The watch's tavo: make's child, or its shell's.
find_watcher() {
  local pid="$make_pid" child i
  for i in 1 2 3; do
    child="$(pgrep -P "$pid" | head -n 1)"
    [ -n "$child" ] || return 1
    if [ "$(cat "/proc/$child/comm" 2>/dev/null)" = tavo ]; then
      echo "$child"
      return 0
    fi
    pid="$child"
  done
  return 1
}
watched=0
loads 1 && started=1 || started=0
watcher="$(find_watcher)"
if [ "$started" = 1 ]; then
  # The rebuilt firmware: its first data record says something else.
  python3 - "$work/watch/fw/monitor.hex" <<'PY'
import sys
lines = open(sys.argv[1]).read().split("\n")
record = bytearray(bytes.fromhex(lines[0][1:]))
record[4] ^= 0xFF
record[-1] = (-sum(record[:-1])) & 0xFF
lines[0] = ":" + record.hex().upper()
open(sys.argv[1], "w").write("\n".join(lines))
PY
  expect "$work/watch/fw/monitor.hex" "$work/watch/expected.bin"
  (cd "$work/watch" && make -s -f "$src/examples/make/Makefile" FIRMWARE=fw/monitor.hex rom) &&
    loads 2 && watched=1
fi
if [ -n "$watcher" ]; then
  kill -INT "$watcher"
else
  kill "$make_pid"
fi
wait "$make_pid"
watcher=""
if [ "$watched" = 1 ]; then
  check "make watch, then make rom" "$work/watch" monitor.hex "$work/watch/expected.bin"
else
  echo "FAIL: make watch did not load twice: $(cat "$work/watch/out.txt")"
  failures=$((failures + 1))
fi

# The CMake load target.
mkdir -p "$work/cmake" && ports "$work/cmake"
if cmake -S "$src/examples/cmake" -B "$work/cmake/build" -DTAVO="$tavo" >"$work/cmake/out.txt" 2>&1 &&
  cmake --build "$work/cmake/build" --target load >>"$work/cmake/out.txt" 2>&1; then
  cp "$work/cmake/build/tavo.set" "$work/cmake/"
else
  echo "FAIL: cmake load: $(cat "$work/cmake/out.txt")"
  failures=$((failures + 1))
fi
check "cmake --build --target load" "$work/cmake" monitor.hex

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "all passed"
