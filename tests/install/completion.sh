#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# completion.sh SCRIPT BIN_DIR: the bash completion of tolvane and tolvane-send, run against
# the programs built in BIN_DIR as bash runs it when Tab is pressed.
set -euo pipefail
script=$1
PATH=$2:$PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch traffic.pcap rules.json
mkdir runs

source "$script"
[ "$(complete -p tolvane-send)" = "complete -F _tolvane tolvane-send" ] ||
    { echo "tolvane-send has no completion"; exit 1; }

failures=0
# expect "WORDS..." "REPLIES": the last word is the one completed (bash splits "=" off).
expect() {
    local -a words
    read -ra words <<<"$1"
    [[ $1 == *" " ]] && words+=("")
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMPREPLY=()
    _tolvane "${words[0]}" "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}" || true
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
    if [ "$got" != "$2" ]; then
        echo "'$1': expected '$2', got '$got'"
        failures=$((failures + 1))
    fi
}

cases() {
    expect "tolvane --re" "--record --response --responses"
    expect "tolvane --no" "--no-session"
    expect "tolvane --record tr" "traffic.pcap"
    expect "tolvane --session " "rules.json runs traffic.pcap"
    expect "tolvane --responses = ru" "rules.json runs"
    expect "tolvane --format j" "jsonl"
    expect "tolvane --format = c" "csv"
    expect "tolvane --port " ""
    expect "tolvane --workers 2" ""
    expect "tolvane --console --st" "--start"
    expect "tolvane-send --repl" "--replay"
    expect "tolvane-send --file t" "traffic.pcap"
    expect "tolvane-send --replay = r" "rules.json runs"
    expect "tolvane-send --host " ""
    expect "tolvane-send --wait" "--wait-response"
    expect "tolvane-send --wait-response --c" "--chunk --clients --count --current"
}

cases
# With bash-completion loaded, as in an interactive shell, files come from its _filedir.
if [ -f /usr/share/bash-completion/bash_completion ]; then
    source /usr/share/bash-completion/bash_completion
    cases
fi
[ $failures -eq 0 ] && echo "completion: every case as expected"
exit $((failures > 0))
