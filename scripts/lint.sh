#!/usr/bin/env bash
# Checks formatting (clang-format) and the clang-tidy checks the repo enables, over our sources.
# Needs a configured native build tree for clang-tidy's compile database (default build/ci).
# clang-tidy's passes are kept in the developer cache (scripts/tidy.py says how they are keyed).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/dev-cache.sh
build=${1:-build/ci}

mapfile -t sources < <(git ls-files 'src/*.h' 'src/*.cpp' 'suite/*.h' 'suite/*.cpp' \
                                     'tests/*.h' 'tests/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp')
clang-format --dry-run --Werror "${sources[@]}"

# Windows-only files are not in the native compile database, nor is the consumer project that
# the install test builds on its own.
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$' | grep -v '_win32\.cpp$' \
                       | grep -v '^tests/consumer/')
exec scripts/tidy.py "$build" "$ZUN_DEV_CACHE/tidy" "${units[@]}"
