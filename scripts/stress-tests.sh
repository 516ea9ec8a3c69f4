#!/usr/bin/env bash
# Runs tests many times on two cores with more of them at once than cores, so a test that depends on
# thread timing or machine speed (or a race that corrupts memory now and then) shows before it lands.
# Release build in build/test (or --build DIR, configured as Release), built first.
#
#   scripts/stress-tests.sh [ROUNDS]
#       the whole suite through ctest, ROUNDS times (default 5), six tests at once
#   scripts/stress-tests.sh [--rounds N] [--copies N] PROGRAM FILTER
#       N copies (default 8) of one test program with a GoogleTest filter, started together, for
#       N rounds (default 10); prints every run that failed and the counts at the end. The heap
#       corruption of the app tests (replies resuming into services the test app had destroyed at
#       teardown) showed in 2-3 of 80 runs of
#       scripts/stress-tests.sh test_ui 'AppBootstrapTest.*:AppScopeHostUiTest.*:AppPalette.*:TagThemeColors.*:AppFont.*:ThemeMode.*:AppThemeModeController.*'
#   --cores A,B picks the two cores (default 0,1), so two stress runs on one machine keep apart.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=""
copies=8
build=build/test
cores=0,1
positional=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --copies) copies=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    # An unknown option must not start a whole-suite run (on cores another run may be timing).
    --*) echo "stress-tests.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) positional+=("$1"); shift ;;
  esac
done

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DVARNELO_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
jobs=$(nproc 2>/dev/null || echo 2)
jobs=$((jobs < 2 ? jobs : 2))

if [ ${#positional[@]} -le 1 ]; then
  rounds=${positional[0]:-${rounds:-5}}
  taskset -c "$cores" cmake --build "$build" --parallel "$jobs"
  cd "$build"
  for round in $(seq 1 "$rounds"); do
    echo "== round $round of $rounds"
    taskset -c "$cores" ctest --output-on-failure --parallel 6 --timeout 300 --repeat until-fail:2
  done
  exit 0
fi

program=${positional[0]}
filter=${positional[1]}
rounds=${rounds:-10}
taskset -c "$cores" cmake --build "$build" --parallel "$jobs" --target "$program"
binary=$build/tests/$program
logs=$(mktemp -d)
# What ctest gives every test program.
export TZ=America/Los_Angeles QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8
runs=0
failed=0
aborted=0
for round in $(seq 1 "$rounds"); do
  pids=()
  for copy in $(seq 1 "$copies"); do
    taskset -c "$cores" "$binary" --gtest_filter="$filter" >"$logs/$round-$copy.log" 2>&1 &
    pids+=($!)
  done
  for index in "${!pids[@]}"; do
    status=0
    wait "${pids[$index]}" || status=$?
    runs=$((runs + 1))
    if [ "$status" -ne 0 ]; then
      failed=$((failed + 1))
      # 128 + signal: SIGABRT (glibc's heap checks), SIGSEGV, ...
      if [ "$status" -gt 128 ]; then
        aborted=$((aborted + 1))
      fi
      echo "round $round copy $((index + 1)): exit $status, log $logs/$round-$((index + 1)).log"
    fi
  done
  echo "== round $round of $rounds: $runs runs, $failed failed ($aborted by a signal)"
done
echo "$program '$filter': $copies copies x $rounds rounds on cores $cores: $runs runs, $failed failed, $aborted aborted by a signal"
if [ "$failed" -eq 0 ]; then
  rm -rf "$logs"
  exit 0
fi
exit 1
