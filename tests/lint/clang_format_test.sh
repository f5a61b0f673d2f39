#!/bin/sh
# Every C++ file of the tree is as .clang-format lays it out. The layout is
# clang-format 14's (Debian 12); another version may lay some lines out
# differently, so without it the check is skipped rather than guessed at.
# Usage: clang_format_test.sh SOURCE_DIR
set -u
src=$1
tool=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$tool" ] || ! "$tool" --version | grep -q 'version 14\.'; then
    echo "clang-format 14 is not installed: layout not checked"
    exit 77
fi
cd "$src" || exit 1
files=$(git ls-files '*.cpp' '*.h' '*.inl' 2>/dev/null)
if [ -z "$files" ]; then
    files=$(find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.inl' \) -print)
fi
# shellcheck disable=SC2086
if ! "$tool" --style=file --dry-run -Werror $files; then
    echo "Files above differ from .clang-format's layout: run clang-format -i on them"
    exit 1
fi
echo "every file is laid out as .clang-format says"
