#!/usr/bin/env bash
# A download of a sample 20,000-byte image as a 27256 through COM2, into the simulator. It
# shows each command exactly as it runs, wiring included, so that it can be typed again, and
# says in words what the emulator received and what tavo.set now holds.
#   demo.sh [BUILD-DIR]   the build that holds tavo; build/ by default
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
work="$build/demo"
rm -rf "$work" && mkdir -p "$work"
cp "$root/examples/ROM27.bin" "$work/"
cd "$work"

# Shows a command, then runs it as shown (../tavo is the program, beside the demo folder).
show() {
  echo "\$ $*"
  env "$@"
}

echo "\$ cd ${work#"$root/"}"
echo "# COM2 is wired to the built-in emulator simulator, which writes what it received to"
echo "# report.json; with a USB adapter it would be TAVO_COM2=/dev/ttyUSB0."
show TAVO_COM2=sim:report.json ../tavo ROM27 /27256 /2
echo
echo "What the emulator received (report.json):"
jq -r '
  def hex4: [. / 4096, . / 256 % 16, . / 16 % 16, . % 16]
    | map(floor | if . < 10 then tostring else [. + 55] | implode end) | join("");
  def kb: if . >= 1024 then "\(. / 1024) KB" else "\(.) bytes" end;
  ({"1": "reset pulse", "2": "hold the target in reset", "3": "start a load",
    "4": "end of the load", "5": "let the target run", "6": "two-bank mode (128 KB)",
    "7": "select the bank", "8": "clear to all FFh", "126": "EPROM size 2 KB",
    "124": "EPROM size 4 KB", "120": "EPROM size 8 KB", "112": "EPROM size 16 KB",
    "96": "EPROM size 32 KB", "64": "EPROM size 64 KB"}) as $said
  | [.events[] | select(.kind == "pair")] as $pairs
  | [.events[] | select(.kind == "block")] as $blocks
  | "  \(.bytes | length / 2) bytes at \(.baud) baud \(.format), \(.line_us / 1000 | floor) ms on the line:",
    "  \($pairs | length) commands, in this order:",
    ($pairs[] | "    - \($said[.code | tostring] // "code \(.code)")"),
    "  Between the size and the end of the load, \($blocks | length) blocks of 1 KB, each four",
    "  256-byte packets with their checksum, into \($blocks[0].address | hex4)-\($blocks[-1].address + 1023 | hex4) of its memory.",
    (.events as $events | .gaps[] as $gap
     | ([$events[] | select(.index < $gap[0])] | last) as $before
     | select($before.kind == "pair" and $gap[1] >= 10000)
     | "  A pause of \($gap[1] / 1000 | floor) ms after \"\($said[$before.code | tostring])\": the emulator acts on it.") ,
    "  \(if (.errors | length) == 0 then "No protocol errors" else "\(.errors | length) protocol errors" end); the target is \(if .target == "running" then "running again" else "held in reset" end)."
' report.json
memory=$(jq -r '.memory[0:40000]' report.json)
image=$(od -An -v -tx1 ROM27.bin | tr -d ' \n')
if [ "${memory,,}" = "${image,,}" ]; then
  echo "  Its memory from 0000 to 4E1F now holds ROM27.bin, byte for byte."
else
  echo "  Its memory differs from ROM27.bin." >&2
  exit 1
fi

# tavo.set: port (2 bytes, little-endian), the 80-byte name, its length, command, reserved, type.
read -r -a set <<<"$(od -An -v -tu1 tavo.set | tr '\n' ' ')"
port=$((set[0] | set[1] << 8))
case $port in 1008) com=COM1 ;; 752) com=COM2 ;; 992) com=COM3 ;; 736) com=COM4 ;; *) com="port $port" ;; esac
name=""
for ((i = 2; i < 2 + set[82]; i++)); do name+=$(printf "\\$(printf '%03o' "${set[i]}")"); done
types=(none 2716 2732 2764 27128 27256 27512 27010)
echo
echo "tavo.set (${#set[@]} bytes) now remembers the download: $com, the image $name, EPROM"
echo "type ${set[85]} (a ${types[set[85]]:-?}). So tavo with no arguments does it again:"
echo
show TAVO_COM2=sim: ../tavo
echo
