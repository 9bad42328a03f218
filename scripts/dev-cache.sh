# Sourced by the scripts: exports ZUN_DEV_CACHE, the folder outside the clone that keeps what
# builds and tests reuse between runs (cmake/ZunCache.cmake says what is in it), and makes it.
# Default: zun-dev in the user's cache folder.
: "${ZUN_DEV_CACHE:=${XDG_CACHE_HOME:-$HOME/.cache}/zun-dev}"
export ZUN_DEV_CACHE
mkdir -p "$ZUN_DEV_CACHE"
