#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs each for a while
# over a copy of its checked-in corpus, so that the inputs it finds stay out of
# the tree. Crashing inputs land in build-fuzz/fuzz/long/artifacts.
#   fuzz/run_fuzz.sh [seconds per target, default 60] [target ...]
# Targets: parse_command_line, run_sequence, telnet_codec, net_device, image_records (all
# when none is named).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(parse_command_line run_sequence telnet_codec net_device image_records)
fi
case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [seconds] [target ...]" >&2; exit 2 ;;
esac

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVO_FUZZ=ON -DTAVO_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)"

work=build-fuzz/fuzz/long
mkdir -p "$work/artifacts"
status=0
for target in "${targets[@]}"; do
  binary="build-fuzz/fuzz/${target}_fuzz"
  if [ ! -x "$binary" ] || [ ! -d "fuzz/corpus/$target" ]; then
    echo "no fuzz target $target" >&2
    exit 2
  fi
  corpus="$work/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  echo "== $target: ${seconds} s over $corpus"
  options=()
  # A server may send without end: long inputs from the first run on, and a
  # memory limit that shows what grows with them.
  if [ "$target" = net_device ]; then
    options=(-max_len=16384 -len_control=0 -malloc_limit_mb=256)
  fi
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${options[@]}" \
      -artifact_prefix="$work/artifacts/$target-" -print_final_stats=1 "$corpus"; then
    echo "== $target found a failure; the input is in $work/artifacts" >&2
    status=1
  fi
done
exit "$status"
