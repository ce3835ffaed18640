#!/usr/bin/env bash
# A download of a sample 20,000-byte image as a 27256 through COM2, into the simulator.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tavo="$root/build/tavo"
work="$root/build/demo"
rm -rf "$work" && mkdir -p "$work"
cp "$root/examples/ROM27.bin" "$work/"
cd "$work"

# COM2 is wired to the simulator instead of a serial device.
export TAVO_COM2="sim:$work/report.json"

echo "\$ tavo ROM27 /27256 /2"
"$tavo" ROM27 /27256 /2
echo
echo "What the emulator received (build/demo/report.json):"
jq -r '"  line: \(.baud) baud \(.format), \(.bytes | length / 2) bytes in \(.line_us / 1e6) s",
       "  pauses: \([.gaps[] | "\(.[1]) us before byte \(.[0])"] | join(", "))",
       "  frames: \([.events[] | .kind] | group_by(.) | map("\(length) \(.[0])") | join(", "))",
       "  protocol errors: \(.errors | length), target: \(.target)"' report.json
memory=$(jq -r '.memory[0:40000]' report.json)
image=$(od -An -v -tx1 ROM27.bin | tr -d ' \n' | tr 'a-f' 'A-F')
if [ "${memory^^}" = "${image^^}" ]; then
  echo "  emulator memory 0000-4E1F holds the image, byte for byte"
else
  echo "  emulator memory differs from the image" >&2
  exit 1
fi
echo
echo "tavo.set now remembers the download:"
od -An -tx1 -v tavo.set | sed 's/^/  /'
echo
echo "\$ tavo          (repeats the download from tavo.set)"
"$tavo"
echo
