#!/bin/sh
# The core's sources through clang-tidy with the checks of the top .clang-tidy;
# any warning fails. Arguments: the source folder, the build folder (its
# compile_commands.json) and how many files to check at once.
set -eu
src=$1 build=$2 jobs=$3
tidy=$(command -v run-clang-tidy-14 || true)
if [ -z "$tidy" ] || ! command -v clang-tidy-14 >/dev/null; then
  echo "clang-tidy 14 is not installed (Debian: clang-tidy): the linters cannot run" >&2
  exit 77
fi
cd "$src"
# The core: every folder but the window's (no compile commands for it in a
# build without the GUI, and Qt's macros are not ours to lint).
files=$(find platform scan compress voxutils estimate report cli probe shell -name '*.cpp' -not -path 'shell/qt/*' | sort)
# run-clang-tidy says little when it passes; on a warning it prints each one
# with its check's name and ends non-zero.
# shellcheck disable=SC2086
exec "$tidy" -p "$build" -clang-tidy-binary "$(command -v clang-tidy-14)" -quiet -j "$jobs" \
  -extra-arg=-Wno-unknown-warning-option $(for f in $files; do printf '%s\n' "$PWD/$f"; done)
