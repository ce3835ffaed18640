#!/usr/bin/env bash
# For a newcomer: installs what the build and the demo need, builds tavo, and downloads a
# sample image into the built-in emulator simulator on COM2, then shows what the emulator
# received and what tavo.set now holds. One line per step; what the steps print goes to
# build/setup.log, whose last lines are shown when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
log="$PWD/build/setup.log"
: >"$log"

# step TEXT COMMAND...: the command with its output in the log, and one line here.
step() {
  local what="$1"
  shift
  printf '%s ... ' "$what"
  if "$@" >>"$log" 2>&1; then
    echo done
  else
    echo "failed; the end of $log:"
    tail -n 20 "$log" | sed 's/^/  /'
    exit 1
  fi
}

echo "Setting up tavo (the details are in $log)"
step "Packages the build needs (cmake, g++, make, jq)" scripts/install-deps.sh build
# A warning about ser2net's own service is shown, not only logged.
grep '^Warning: ' "$log" || true
step "Configuring a Release build in build/" \
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTAVO_TESTS=OFF
step "Building build/tavo" cmake --build build -j"$(nproc)"
echo
scripts/demo.sh
