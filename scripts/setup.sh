#!/usr/bin/env bash
# For a newcomer: installs what the build and the demo need, builds tavo, and downloads a
# sample image into the built-in emulator simulator on COM2, then shows what the emulator
# received and what tavo.set now holds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTAVO_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
scripts/demo.sh
