#!/usr/bin/env bash
# Installs what is missing, builds and runs every test through ctest: once in a plain build and once
# with AddressSanitizer + UndefinedBehaviorSanitizer (coroutine lifetime faults are silent otherwise).
# `scripts/test.sh --quick` runs the plain build only.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
fi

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

# Release without debug info and -O0 -g1 for the sanitized build keep CI builds fast on two cores.
run_suite build/test all -DCMAKE_BUILD_TYPE=Release

# The screen grabber, once: each picture must exist and not be one flat colour (people look at them).
screens_dir=$(mktemp -d)
VARNELO_FAKE_RUN=build/test/bin/varnelo_fake_run scripts/screens.sh "$screens_dir" >/dev/null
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
