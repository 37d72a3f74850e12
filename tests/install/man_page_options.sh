#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# man_page_options.sh PROGRAM PAGE SOURCE: every option that `PROGRAM --help` prints has an
# entry in the built manual page PAGE (made from SOURCE), and the page names no option that
# --help does not print.
set -euo pipefail
program=$1 page=$2 source=$3
name=$(basename "$program")

# Long options named anywhere in the text on standard input, one a line.
long_options() {
    grep -oE -- '(^|[^[:alnum:]-])--[a-z][a-z0-9-]*' | sed -E 's/^[^-]*//' | sort -u
}

help=$("$program" --help | long_options)
[ -n "$help" ] || { echo "$name --help prints no option"; exit 1; }
# An entry is a term line: scdoc writes each "*--name* _VALUE_" term as a line in bold,
# followed by the indented description (.RS).
entries=$(grep -B1 '^\.RS' "$page" | grep '^\\fB-' | sed 's/\\f[BIR]//g' | long_options)
named=$(sed 's/\\f[BIR]//g; s/\\-/-/g' "$page" | long_options)

status=0
for option in $(comm -23 <(echo "$help") <(echo "$entries")); do
    cat <<TEXT
$name --help prints $option, but the manual page has no entry for it.
Add one under OPTIONS in $source, as the others are written:

*$option* _VALUE_
	What it does, as --help says it.

TEXT
    status=1
done
for option in $(comm -13 <(echo "$help") <(echo "$named")); do
    echo "$source names $option, which $name --help does not print: take it out or rename it."
    status=1
done
[ $status -eq 0 ] && echo "$name: the manual page describes all $(echo "$help" | wc -l) options of --help"
exit $status
