#!/usr/bin/env bash
# Installs what the tests need, then builds and runs every test: a Debug build with
# AddressSanitizer and UBSan (unit, end-to-end and terminal tests), then the fuzz targets
# built with clang, each run briefly over its checked-in corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

scripts/install-deps.sh test

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DTAVO_SANITIZE=ON >/dev/null
cmake --build build-test -j"$jobs"
(cd build-test && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVO_FUZZ=ON -DTAVO_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"
(cd build-fuzz && ctest --output-on-failure -j"$jobs")
