#!/usr/bin/env bash
# Runs every test: installs what is missing, builds into build/, runs CTest.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
cd "$root"

scripts/install-deps.sh
# The page tests' browser driver and the scripts' linter.
for folder in tests/page tests/lint; do
  (cd "$folder" && npm ci --no-audit --no-fund --loglevel=error)
done

# run.sh builds build/ with the same type, so that neither rebuilds everything after the other.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
