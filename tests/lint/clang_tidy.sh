#!/usr/bin/env bash
# clang-tidy (checks in the root .clang-tidy) over the program's own sources,
# each with the flags the build compiles it with. Files given after the build
# folder are checked instead of all of them.
# Usage: clang_tidy.sh CLANG_TIDY SOURCE_DIR BUILD_DIR [FILE...]
set -euo pipefail
tidy=$1
# The compile database names files by absolute path.
source=$(cd "$2" && pwd)
build=$(cd "$3" && pwd)
shift 3
database="$build/compile_commands.json"
[ -f "$database" ] || { echo "no $database: configure the build first" >&2; exit 1; }
if [ $# -eq 0 ]; then
  # Only what this build compiles: a part left out by an option has no flags to check with.
  mapfile -t files < <(jq -r '.[].file' "$database" |
    grep -E "^$source/(service|library|shell|server|cli)/.+\.cpp$" | sort -u)
  set -- "${files[@]}"
fi
printf '%s\n' "$@" | xargs -P "$(nproc)" -n 1 "$tidy" -p "$build" --quiet
