#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# version.sh VERSION SOURCE_DIR WRITE_VERSION_SCRIPT TOLVANE TOLVANE_SEND: both programs print
# the project's version, with the commit when built from a checkout, and the header that
# carries it says the commit only for a tree that is a checkout of its own.
set -euo pipefail
version=$1 source=$2 script=$3 tolvane=$4 sender=$5
failures=0
fail() {
    echo "$*"
    failures=$((failures + 1))
}

text=$("$tolvane" --version)
[ "$("$sender" --version)" = "tolvane-send ${text#tolvane }" ] ||
    fail "tolvane-send --version says '$("$sender" --version)', tolvane --version '$text'"
[[ $text =~ ^tolvane\ ${version//./\\.}(\ \(git\ [^()]+\))?$ ]] ||
    fail "tolvane --version says '$text', not 'tolvane $version' with the commit in brackets"
if command -v git >/dev/null &&
    [ "$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)" = "$(realpath "$source")" ]; then
    [[ $text == *"(git "* ]] || fail "built from a checkout, yet '$text' names no commit"
fi

if ! command -v git >/dev/null; then
    [ $failures -eq 0 ] && echo "SKIPPED the header's cases: git is not installed"
    exit $((failures > 0))
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GIT_CONFIG_NOSYSTEM=1 HOME=$work
git config --global user.name Test && git config --global user.email test@localhost
# header_says DIR EXPECTED: the version text the header written for the tree DIR holds.
header_says() {
    cmake -DSOURCE_DIR="$1" -DVERSION="$version" -DOUTPUT="$work/TolvaneVersion.h" -P "$script"
    local got
    got=$(sed -n 's/^#define TOLVANE_VERSION "\(.*\)"$/\1/p' "$work/TolvaneVersion.h")
    [ "$got" = "$2" ] || fail "the tree $1 gives '$got', not '$2'"
}

mkdir -p "$work/unpacked" "$work/repo/unpacked"
header_says "$work/unpacked" "$version"
git -C "$work/repo" init -q
echo a >"$work/repo/file" && git -C "$work/repo" add file && git -C "$work/repo" commit -qm a
commit=$(git -C "$work/repo" rev-parse --short HEAD)
# A source tree unpacked inside some other checkout is not that checkout's commit.
header_says "$work/repo/unpacked" "$version"
header_says "$work/repo" "$version (git $commit)"
touch -d 2000-01-01 "$work/TolvaneVersion.h"
header_says "$work/repo" "$version (git $commit)"
[ "$(stat -c %Y "$work/TolvaneVersion.h")" = "$(date -d 2000-01-01 +%s)" ] ||
    fail "the header was written again with the same text"
echo b >"$work/repo/file"
header_says "$work/repo" "$version (git $commit-dirty)"

[ $failures -eq 0 ] && echo "version: '$text'; the header's cases as expected"
exit $((failures > 0))
