#!/usr/bin/env bash
# Runs the whole plain suite several times on two cores with more tests in parallel than cores, so a
# test that depends on thread timing or machine speed shows before it lands.
#   scripts/stress-tests.sh [rounds]     (default 5; builds build/test first)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}

scripts/install-deps.sh
cmake -S . -B build/test -G Ninja -DVARNELO_WERROR=ON -DCMAKE_BUILD_TYPE=Release
cmake --build build/test --parallel "$(nproc 2>/dev/null || echo 2)"
cd build/test
for round in $(seq 1 "$rounds"); do
  echo "== round $round of $rounds"
  taskset -c 0,1 ctest --output-on-failure --parallel 6 --timeout 300 --repeat until-fail:2
done
