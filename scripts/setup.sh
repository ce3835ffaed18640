#!/usr/bin/env bash
# For a newcomer: installs what is missing, builds tavo, and downloads a sample image into
# the built-in emulator simulator on COM2, then shows what the emulator received.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
scripts/demo.sh
