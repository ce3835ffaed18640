#!/usr/bin/env bash
# The line-rate benchmark: whole downloads through the real-time simulator against the
# line's physical limit, then the program's own CPU cost per download without the line.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTAVO_BENCH=ON -DTAVO_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target tavo tavo_line_rate tavo_download_cost
echo "== Downloads through sim: on a real-time wire"
build-bench/bench/tavo_line_rate build-bench/tavo
echo
echo "== The program's own cost, in-memory host and unpaced simulator"
build-bench/bench/tavo_download_cost
