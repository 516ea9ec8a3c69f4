#!/usr/bin/env bash
# Installs what is missing, builds the app and starts it.
#   scripts/run-app.sh           the app as shipped (signed out unless the build has a backend)
#   scripts/run-app.sh --fakes   the real window against in-process fakes of the backend and the fund
#                                data, signed in to the fixture account (--signed-out to start signed
#                                out; sign-in codes are printed); its data live in a temporary folder,
#                                or with --data DIR in DIR, where the next run on DIR goes on from them
#                                (app data, settings and the backend fake's accounts and documents)
set -euo pipefail
cd "$(dirname "$0")/.."

fakes=0
args=()
for arg in "$@"; do
  if [ "$arg" = "--fakes" ]; then
    fakes=1
  else
    args+=("$arg")
  fi
done

scripts/install-deps.sh
if [ "$fakes" -eq 1 ]; then
  # The fakes live with the tests: configure with them, build only the run's program.
  cmake -S . -B build/fakes -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNELO_BUILD_BENCH=OFF
  cmake --build build/fakes --target varnelo_fake_run
  program=(build/fakes/bin/varnelo_fake_run "${args[@]}")
else
  cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVARNELO_BUILD_TESTS=OFF -DVARNELO_BUILD_BENCH=OFF
  cmake --build build/app
  program=(build/app/bin/Varnelo)
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the app in a virtual X server (xvfb-run)."
  exec xvfb-run -a -s "-screen 0 1280x800x24" "${program[@]}"
fi
exec "${program[@]}"
