#!/usr/bin/env bash
# Installs what is missing, builds and runs every test through ctest: once in a plain build and once
# with AddressSanitizer + UndefinedBehaviorSanitizer (coroutine lifetime faults are silent otherwise).
# `scripts/test.sh --quick` runs the plain build only.
# `scripts/test.sh --thread` runs the same ctest suite built with ThreadSanitizer instead (its own
# build folder, build/test-thread): run it before landing a change to threads, pools, the database
# worker or teardown.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
thread=0
case "${1:-}" in
  --quick) quick=1 ;;
  --thread) thread=1 ;;
esac

scripts/install-deps.sh
scripts/check-format.sh

# The detail screen's brand colour is `brandAccent`; a bare `accent` (the pager and chart blue of the
# other screens) in its QML or view models is a slip.
accent_pattern='((?<!Material)\.accent\b|(?<![.\w])accent\s*:|\bproperty\s+\w+\s+accent\b|\bREAD\s+accent\b|\baccent\s*\(\))'
if accent_offenders=$(grep -rnP "$accent_pattern" src/features/fund_detail --include='*.qml' --include='*.h' --include='*.cpp'); then
  echo "A bare accent under src/features/fund_detail (use brandAccent):" >&2
  echo "$accent_offenders" >&2
  exit 1
fi
# The detail screen's QML only lays out and binds: no functions, statements or block handlers (a
# handler calls one model method); rules, texts and geometry live in C++.
qml_logic_pattern='\bfunction\b|^\s*(if|for|while|switch)\s*\(|\b(let|const|var)\s+\w+\s*=|\bon[A-Z]\w*\s*:\s*(\([^)]*\)\s*=>\s*)?\{'
if qml_offenders=$(grep -rnP "$qml_logic_pattern" src/features/fund_detail --include='*.qml'); then
  echo "Logic in the detail screen's QML (move it to its view model):" >&2
  echo "$qml_offenders" >&2
  exit 1
fi
jobs=$(nproc 2>/dev/null || echo 2)

# run_suite DIR TARGET CMAKE_ARGS...: builds TARGET ("all" for everything) and runs ctest in DIR.
run_suite() {
  local dir=$1
  local target=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DVARNELO_WERROR=ON "$@"
  cmake --build "$dir" --parallel "$jobs" --target "$target"
  (cd "$dir" && ctest --output-on-failure --parallel "$jobs" --timeout 300)
}

if [ "$thread" -eq 1 ]; then
  # A report aborts the test program. Qt, glib and SQLite are not built with TSan, so their own
  # accesses are not checked (their locks are invisible to it); see tests/tsan_qt.supp.
  export TSAN_OPTIONS="halt_on_error=1:ignore_noninstrumented_modules=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan_qt.supp"
  run_suite build/test-thread varnelo_test_programs -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
    -DVARNELO_SANITIZE_THREAD=ON -DVARNELO_BUILD_BENCH=OFF
  exit 0
fi

# Release without debug info and -O0 -g1 for the sanitized build keep CI builds fast on two cores.
run_suite build/test all -DCMAKE_BUILD_TYPE=Release

# The screen grabber, once: each picture must exist and not be one flat colour (people look at them).
# A crash of either half leaves its log and, where the system writes core files to the working
# folder and gdb is installed, every thread's backtrace.
screens_dir=$(mktemp -d)
screens_log=$(mktemp)
screens_start=$(mktemp)
if ! (ulimit -c unlimited 2>/dev/null || true
  VARNELO_FAKE_RUN=build/test/bin/varnelo_fake_run scripts/screens.sh "$screens_dir") >"$screens_log" 2>&1; then
  echo "The screen grabber failed; its output ends:" >&2
  tail -n 80 "$screens_log" >&2
  while IFS= read -r core; do
    if command -v gdb >/dev/null; then
      gdb -batch -q -ex "thread apply all bt" build/test/bin/varnelo_fake_run "$core" >&2 || true
    else
      echo "Core file kept: $core" >&2
    fi
  done < <(find . -maxdepth 1 -name 'core*' -type f -newer "$screens_start")
  exit 1
fi
rm -f "$screens_log" "$screens_start"
pictures=()
for mode in signed-out signed-in; do
  for view in $(build/test/bin/varnelo_fake_run --list-views); do
    pictures+=("$mode-$view.png")
  done
done
build/test/bin/varnelo_picture_check "$screens_dir" "${pictures[@]}"
rm -rf "$screens_dir"
if [ "$quick" -eq 0 ]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan_qt.supp:print_suppressions=0"
  # Only what ctest runs: the app, the screen grabber and the standalone fakes are checked above.
  run_suite build/test-sanitize varnelo_test_programs -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" \
    -DVARNELO_SANITIZE=ON -DVARNELO_BUILD_BENCH=OFF
fi
