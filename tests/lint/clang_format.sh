#!/usr/bin/env bash
# Fails on any C or C++ file of the tree that clang-format would change.
# Usage: clang_format.sh CLANG_FORMAT SOURCE_DIR
set -euo pipefail
format=$1
cd "$2"
find service shell server cli tests bench -name node_modules -prune -o -type f \
  \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 |
  xargs -0 "$format" --dry-run -Werror
