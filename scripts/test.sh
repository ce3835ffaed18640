#!/usr/bin/env bash
# Installs what the tests need, then builds and runs every test: a Debug build with
# AddressSanitizer and UBSan (unit, end-to-end and terminal tests), the Windows build
# (tavo.exe cross-built with mingw, its tests under wine, isolated by tests/win/wine-isolated.sh
# and compared with the first build), then the fuzz targets built with clang, each run
# briefly over its checked-in corpus. A stage whose packages this release lacks (the wine
# run on a release without wine) is skipped with a line saying why; the others run, and the
# first that fails stops the script with its status.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

# The package manager's output goes to a log; the tests' own is shown.
mkdir -p build-test
log="$PWD/build-test/install-deps.log"
echo "Packages the tests need (the details are in $log)"
scripts/install-deps.sh test >"$log" 2>&1 || { tail -n 20 "$log" >&2; exit 1; }
# What this release lacks, and a warning about ser2net's own service, are shown here too.
grep -E '^(Left out|Warning): ' "$log" || true

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DTAVO_SANITIZE=ON >/dev/null
cmake --build build-test -j"$jobs"
(cd build-test && ctest --output-on-failure -j"$jobs")

# unavailable_stage STAGE PACKAGE...: true, with a line saying why, when this release lacks
# one of the packages the stage needs.
unavailable_stage() {
  local stage="$1" package why
  shift
  for package in "$@"; do
    if why="$(scripts/install-deps.sh unavailable "$package")"; then
      echo "Skipped: $stage: $why"
      return 0
    fi
  done
  return 1
}

cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DTAVO_NATIVE_BUILD="$PWD/build-test" >/dev/null
cmake --build build-win -j"$jobs"
# One wrapper around the whole run: every test shares one wine server; the prefix is the
# build tree's.
if ! unavailable_stage "the Windows tests under wine (tavo.exe and its tests were built)" wine wine64; then
  WINEPREFIX="$PWD/build-win/wine/prefix" tests/win/wine-isolated.sh \
    ctest --test-dir build-win -L windows --output-on-failure
fi

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVO_FUZZ=ON -DTAVO_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"
(cd build-fuzz && ctest --output-on-failure -j"$jobs")
