#!/usr/bin/env bash
# Installs what is missing, builds zun optimised and runs result_variants against the zun home
# of the user who runs it. Arguments go to result_variants.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target result_variants
exec build/release/suite/result_variants "$@"
