#!/usr/bin/env bash
# Fails when a C++ source of the repository differs from what clang-format makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.h' '*.cpp')
else
  mapfile -t files < <(find src tests bench -name '*.h' -o -name '*.cpp')
fi

if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/varnelo-format.log; then
  grep -E '^[^ ].*: (error|warning):' /tmp/varnelo-format.log | cut -d: -f1 | sort -u | head -n 20
  echo "Formatting differs from .clang-format in the files above. Fix with:"
  echo "  git ls-files '*.h' '*.cpp' | xargs clang-format -i"
  exit 1
fi
