#!/usr/bin/env bash
# The bash completion of hwsq offers what hwsq accepts: usage: completion_test.sh HWSQ FILE
set -euo pipefail
hwsq=$1
source "$2"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# complete WORD...: the candidates for the last word of "hwsq WORD...".
complete_words() {
    COMP_WORDS=("$hwsq" "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _hwsq
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

options_in_help() {
    "$hwsq" "$@" --help | grep -o -- '--[a-z][a-z-]*' | sort -u
}

top_options=$(options_in_help)
# The subcommands of hwsq --help's list, which --list-subcommands gives in the same order.
in_help=$("$hwsq" --help | awk '/^Subcommands:/ { listed = 1; next } listed && /^  [a-z]/ { print $1 } listed && /^$/ { exit }')
[[ $("$hwsq" --list-subcommands) == "$in_help" ]] ||
    fail "hwsq --list-subcommands differs from --help: $("$hwsq" --list-subcommands | tr '\n' ' ')"
[[ $(wc -l <<<"$in_help") -ge 6 ]] || fail "read too few subcommands from --help: $in_help"
subcommands=$(complete_words "" | grep -v '^-')
[[ $subcommands == $(sort <<<"$in_help") ]] || fail "subcommands offered: $(echo $subcommands)"
top_offered=$(complete_words "-")
for option in $top_offered; do
    grep -qx -- "$option" <<<"$top_options" || fail "hwsq --help lacks $option"
done
for option in $top_options; do
    grep -qx -- "$option" <<<"$top_offered" || fail "completion of hwsq lacks $option"
done
for option in --text --repeat --interval --latency --verbose; do
    grep -qx -- "$option" <<<"$top_offered" || fail "global option $option not offered"
done

for sub in $subcommands; do
    offered=$(complete_words "$sub" "-")
    accepted=$(options_in_help "$sub")
    for option in $offered; do
        grep -qx -- "$option" <<<"$accepted"$'\n'"$top_options" ||
            fail "hwsq $sub does not take $option"
    done
    for option in $accepted; do
        grep -qx -- "$option" <<<"$offered" || fail "completion of hwsq $sub lacks $option"
    done
done

names=$("$hwsq" query --list | awk 'NR > 1 { print $1 }' | sort)
[[ $(complete_words query "") == "$names" ]] || fail "query names offered differ from --list"
[[ $(complete_words --json query glob) == $'global-bpas\nglobal-csps\nglobal-ips' ]] ||
    fail "query glob offered: $(complete_words --json query glob)"
grep -qx global-ips <<<"$(complete_words query version "")" && fail "names offered after the name"
[[ $(complete_words passthru --port 1 @/dev/nul) == "@/dev/null" ]] || fail "@FILE not completed"
[[ $(complete_words query version --data @/dev/nul) == "@/dev/null" ]] || fail "--data @FILE"
[[ -z $(complete_words vk-bpas --cm "") ]] || fail "something offered for the value of --cm"
for option in --timeout --repeat --interval; do
    [[ -z $(complete_words "$option" "") ]] || fail "something offered for the value of $option"
done

codes=$("$hwsq" explain --list-names | sort)
grep -qx HS_BAD_VPORT <<<"$codes" || fail "explain --list-names lacks HS_BAD_VPORT"
[[ $(complete_words explain "") == "$codes" ]] || fail "code names offered differ from the table"
[[ $(complete_words --verbose explain HS_BAD_V) == HS_BAD_VPORT ]] ||
    fail "explain HS_BAD_V offered: $(complete_words --verbose explain HS_BAD_V)"
grep -qx HS_BAD_VPORT <<<"$(complete_words explain 1003 "")" && fail "names offered after the code"

((failures == 0)) && echo "completion offers what hwsq accepts"
exit $((failures > 0))
