#!/usr/bin/env bash
# Installs what is missing and runs every test: the native unit tests and result_variants (with
# warnings as errors), the same under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# Windows build's tests and result_variants under Wine. Each test uses a throw-away ZUN_HOME.
# Formatting and clang-tidy are checked after the native build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
step() { printf '\n==== %s\n' "$*"; }

native() {
  local preset=$1
  step "native: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

windows() {
  step "windows: mingw-w64 build under Wine"
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs"
  local wine_root=build/windows/wine
  cmake/wine-run.sh "$wine_root" start
  trap 'cmake/wine-run.sh "$wine_root" stop' EXIT
  ctest --preset windows -j "$jobs"
  cmake/wine-run.sh "$wine_root" stop
  trap - EXIT
}

native ci
step "lint: clang-format and clang-tidy"
scripts/lint.sh build/ci
native asan
windows
step "all tests passed"
