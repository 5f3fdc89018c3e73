#!/usr/bin/env bash
# The options that a tool's --help lists are those of its README's options table and of its
# man page, so that neither can drift from the program:
#   options_test.sh TOOL README MANPAGE [SUBCOMMAND... | --list-subcommands]
# The README's table ("| Option | Meaning |") and the man page's OPTIONS section hold the
# tool's own options; the man page's COMMANDS section those of the SUBCOMMANDs' --help.
# --help, -h and --version, which every tool has, are left out. --list-subcommands stands for
# the subcommands that the tool itself lists so.
set -euo pipefail
tool=$1
readme=$2
man=$3
shift 3
if [ "${1:-}" = --list-subcommands ]; then
    mapfile -t listed < <("$tool" --list-subcommands)
    set -- "${listed[@]}"
fi

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The options of a help text: the first word of each line of its option list, its names split
# at commas, a default after "=" dropped.
options_of_help() {
    "$tool" "$@" --help | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n' | sed 's/=.*//' |
        { grep -Evx -- '-h|--help|--version' || true; } | sort -u
}

# The options named in the first cells of the README's options table.
options_of_readme() {
    awk -F'|' '/^\| Option \| / { table = 1; next } table && !/^\|/ { table = 0 } table { print $2 }' \
        "$readme" | grep -oE -- '`-{1,2}[a-z][a-z-]*' | tr -d '`' |
        { grep -Evx -- '-h|--help|--version' || true; } | sort -u
}

# The options named in the tags (the line after each .TP) of the man page's section SECTION.
options_of_man() {
    awk -v section="$1" '/^\.SH / { shown = $2 == section; next } shown && tag { print } { tag = /^\.TP/ }' \
        "$man" | sed 's/\\-/-/g' | grep -oE -- '(^|[ "])-{1,2}[a-z][a-z-]*' | tr -d ' "' |
        { grep -Evx -- '-h|--help|--version' || true; } | sort -u
}

# compare WHAT EXPECTED ACTUAL: the two lists of options are the same.
compare() {
    diff <(echo "$2") <(echo "$3") >/dev/null ||
        fail "$1: $(diff <(echo "$2") <(echo "$3") | sed -n 's/^</ missing/p; s/^>/ not in --help:/p' | tr '\n' ' ')"
}

own=$(options_of_help)
[ "$(wc -l <<<"$own")" -ge 3 ] || fail "read too few options from $tool --help: $own"
compare "the options table of $readme" "$own" "$(options_of_readme)"
compare "the OPTIONS of $man" "$own" "$(options_of_man OPTIONS)"
if [ $# -gt 0 ]; then
    subcommands=$(for sub in "$@"; do options_of_help "$sub"; done | sort -u)
    compare "the COMMANDS of $man" "$subcommands" "$(options_of_man COMMANDS)"
fi
[ "$failures" -eq 0 ] || exit 1
echo "passed"
