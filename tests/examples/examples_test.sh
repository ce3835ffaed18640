#!/usr/bin/env bash
# The build-tool examples as a firmware developer uses them: `make load` (srec_cat, from
# Intel HEX and from Motorola S-records) and the CMake `load` target (objcopy), each run
# in a scratch directory against the simulator on COM2. The emulator's memory in the
# simulator's report must hold the HEX file's bytes at their offsets below 0xE000 and
# 0xFF everywhere the HEX file left unwritten; the line and tavo.set as a download leaves
# them. Usage: examples_test.sh TAVO SOURCE_DIR
set -uo pipefail
tavo="$1"
src="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

for tool in srec_cat objcopy make cmake python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL: $tool is not installed (scripts/install-deps.sh test installs it)"
    exit 1
  fi
done

# The image the HEX file stands for, read by a parser of its own: 8 KB of 0xFF with
# the data records at their addresses less 0xE000.
python3 - "$src/examples/firmware/monitor.hex" "$work/expected.bin" <<'PY'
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

# check NAME DIR: the report in DIR shows one 2764 download of the expected image.
check() {
  local name="$1" dir="$2"
  if ! python3 - "$dir/report.json" "$work/expected.bin" "$dir/tavo.set" <<'PY'; then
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
if saved[2:13] != b"monitor.bin" or saved[85] != 3 or saved[0:2] != b"\xf0\x02":
    problems.append("tavo.set does not hold monitor.bin as a 2764 on COM2")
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

# make load, from the Intel HEX file.
mkdir -p "$work/make" && ports "$work/make"
(cd "$work/make" && make -s -f "$src/examples/make/Makefile" TAVO="$tavo" load >out.txt 2>&1) ||
  { echo "FAIL: make load: $(cat "$work/make/out.txt")"; failures=$((failures + 1)); }
check "make load (srec_cat, Intel HEX)" "$work/make"

# make load, from the same firmware as Motorola S-records.
mkdir -p "$work/srec" && ports "$work/srec"
srec_cat "$src/examples/firmware/monitor.hex" -Intel -o "$work/srec/monitor.s19" -Motorola
(cd "$work/srec" && make -s -f "$src/examples/make/Makefile" TAVO="$tavo" HEX=monitor.s19 \
  FORMAT=-Motorola load >out.txt 2>&1) ||
  { echo "FAIL: make load (S-records): $(cat "$work/srec/out.txt")"; failures=$((failures + 1)); }
check "make load (srec_cat, Motorola S-records)" "$work/srec"

# The CMake load target, converting with objcopy.
mkdir -p "$work/cmake" && ports "$work/cmake"
if cmake -S "$src/examples/cmake" -B "$work/cmake/build" -DTAVO="$tavo" >"$work/cmake/out.txt" 2>&1 &&
  cmake --build "$work/cmake/build" --target load >>"$work/cmake/out.txt" 2>&1; then
  cp "$work/cmake/build/tavo.set" "$work/cmake/"
else
  echo "FAIL: cmake load: $(cat "$work/cmake/out.txt")"
  failures=$((failures + 1))
fi
check "cmake --build --target load (objcopy)" "$work/cmake"

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "all passed"
