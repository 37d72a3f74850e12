#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# package.sh BUILD_DIR SOURCE_DIR VERSION: CPack builds the Debian package into a folder of
# its own; its files, their owners, its control fields and what it installs are checked with
# dpkg-deb, and with lintian where it is installed.
set -euo pipefail
build=$1 source=$2 version=$3
for tool in dpkg-deb dpkg-shlibdeps; do
    if ! command -v $tool >/dev/null; then
        echo "SKIPPED: $tool is not installed (Debian's dpkg-dev package), so no package is built"
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "$*"
    failures=$((failures + 1))
}

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
deb=$work/out/tolvane_${version}_amd64.deb
[ -f "$deb" ] || { ls "$work/out"; echo "no $deb"; exit 1; }

# The files, and nothing of the tests or benchmarks.
expected=$(
    cat <<LIST
./usr/bin/tolvane
./usr/bin/tolvane-send
./usr/lib/x86_64-linux-gnu/wireshark/plugins/tolvane.lua
./usr/share/applications/tolvane.desktop
./usr/share/bash-completion/completions/tolvane
./usr/share/bash-completion/completions/tolvane-send
./usr/share/doc/tolvane/README.md
./usr/share/doc/tolvane/changelog.gz
./usr/share/doc/tolvane/copyright
./usr/share/icons/hicolor/16x16/apps/tolvane.png
./usr/share/icons/hicolor/32x32/apps/tolvane.png
./usr/share/icons/hicolor/48x48/apps/tolvane.png
./usr/share/man/man1/tolvane-send.1.gz
./usr/share/man/man1/tolvane.1.gz
LIST
    cd "$source"
    for f in docs/*.png; do echo "./usr/share/doc/tolvane/$f"; done
    for f in res/examples/*; do echo "./usr/share/doc/tolvane/examples/${f#res/examples/}"; done
)
listing=$(dpkg-deb -c "$deb")
files=$(awk '$6 !~ /\/$/ { print $6 }' <<<"$listing")
diff <(sort <<<"$expected") <(sort <<<"$files") >"$work/files.diff" ||
    fail "the package's files differ from those expected (< expected, > packed):
$(cat "$work/files.diff")"
awk '$2 != "root/root" { print "not owned by root: " $6; bad = 1 } END { exit bad }' \
    <<<"$listing" || fail "files not owned by root"

# field NAME EXPECTED-REGEX
field() {
    local value
    value=$(dpkg-deb -f "$deb" "$1")
    [[ $value =~ $2 ]] || fail "control field $1 is '$value', not matching '$2'"
}
field Package '^tolvane$'
field Version "^${version//./\\.}$"
field Architecture '^amd64$'
field Section '^net$'
field Priority '^optional$'
field Maintainer '^[^<]+ <[^@ ]+@[^> ]+>$'
field Description '^TCP server .*'$'\n'' Tolvane is'
for library in libqt6widgets6 libwiretap libpcap0.8 libsqlite3-0 libc6 qt6-qpa-plugins; do
    field Depends "(^|, )$library"
done

dpkg-deb -x "$deb" "$work/root"
root=$work/root
[ "$("$root/usr/bin/tolvane-send" --version)" = "tolvane-send $("$build/tolvane" --version | cut -d' ' -f2-)" ] ||
    fail "the packed tolvane-send is not the one built"
for page in tolvane tolvane-send; do
    gzip -dc "$root/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH \"$page\" \"1\"" ||
        fail "$page.1.gz is no manual page of $page"
done
gzip -dc "$root/usr/share/doc/tolvane/changelog.gz" | head -n 1 | grep -q "^tolvane ($version) " ||
    fail "the changelog's newest entry is not version $version"
head -n 1 "$root/usr/share/doc/tolvane/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in Debian's machine-readable format"

# Debian's own checks, where lintian is installed: no error (warnings are printed).
if command -v lintian >/dev/null; then
    lintian --fail-on error "$deb" 2>/dev/null || fail "lintian finds errors in the package"
else
    echo "lintian is not installed: the package is not checked with it"
fi

[ $failures -eq 0 ] && echo "package: $(basename "$deb"), $(wc -l <<<"$files") files, as expected"
exit $((failures > 0))
