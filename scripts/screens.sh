#!/usr/bin/env bash
# Writes one PNG per view of the fake-services run, signed out and signed in, into OUT_DIR:
#   scripts/screens.sh OUT_DIR [view,view,...]
# The run goes under a virtual X server with OpenGL through Mesa (not the software scene graph,
# which cannot draw Material elevation). Set VARNELO_FAKE_RUN to use a program already built.
# Views and their names: tests/fake_run/fake_run_main.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ]; then
  echo "usage: scripts/screens.sh OUT_DIR [view,view,...]" >&2
  exit 2
fi
out=$1
views=${2:-}
mkdir -p "$out"
out=$(cd "$out" && pwd)

program=${VARNELO_FAKE_RUN:-}
if [ -z "$program" ]; then
  scripts/install-deps.sh
  cmake -S . -B build/fakes -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNELO_BUILD_BENCH=OFF >/dev/null
  cmake --build build/fakes --target varnelo_fake_run
  program=build/fakes/bin/varnelo_fake_run
fi

view_args=()
if [ -n "$views" ]; then
  view_args=(--views "$views")
fi
# Mesa's software OpenGL under Xvfb; never Qt's software scene graph.
export QT_QPA_PLATFORM=xcb
export LIBGL_ALWAYS_SOFTWARE=1
unset QT_QUICK_BACKEND QSG_RHI_BACKEND
# The two halves run side by side, each in its own run and virtual X server: a half keeps about one
# core busy (most of its time goes to waiting until each view has settled), so together they take
# little more than the longer one alone. The second starts a moment later so that the two xvfb-run
# do not pick the same free display number.
xvfb-run -a -s "-screen 0 1280x800x24" "$program" --screens "$out" "${view_args[@]}" --signed-out &
signed_out=$!
sleep 2
status=0
xvfb-run -a -s "-screen 0 1280x800x24" "$program" --screens "$out" "${view_args[@]}" || status=$?
wait "$signed_out" || status=$?
exit "$status"
