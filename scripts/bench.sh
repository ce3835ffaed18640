#!/usr/bin/env bash
# The line-rate benchmark: whole downloads of the real binary against the line's physical
# limit, on sim:, on a pseudo-terminal wired ",dsr=dtr" and through ser2net on 127.0.0.1,
# then 16 lines through one ser2net at once, figures next to their targets; then the
# program's own CPU cost per download without the line.
#   scripts/bench.sh [RUNS]    runs per size (rounds of the 16 lines), 3 by default; the best
#                              is shown
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTAVO_BENCH=ON -DTAVO_TESTS=OFF >/dev/null
cmake --build build-bench -j8 --target tavo tavo_line_rate tavo_download_cost >/dev/null
echo "== Whole downloads against the line's limit (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
build-bench/bench/tavo_line_rate build-bench/tavo "${1:-3}"
echo
echo "== The program's own cost, in-memory host and unpaced simulator"
build-bench/bench/tavo_download_cost
