#!/usr/bin/env bash
# The queries that hwsq's man page names are those of the list of codes, in hwsq's spelling:
#   query_names_test.sh CODE_TABLE MANPAGE
# CODE_TABLE prints the list's named queries ("GLOBAL_IPS 38"); the man page names them in the
# paragraph of "query NAME", after "of the protocol:", as "bpas, csps, ... or ib-switches".
set -euo pipefail
code_table=$1
man=$2

from_list=$("$code_table" queries | cut -d' ' -f1 | tr 'A-Z_' 'a-z-' | sort)
from_man=$(awk '/^\.BI "query " NAME$/ { shown = 1; next } shown && /^\./ { exit } shown' "$man" |
    tr '\n' ' ' | sed 's/\\-/-/g; s/.*of the protocol: //; s/\. .*//; s/\.$//; s/ or /, /' |
    tr ',' '\n' | tr -d ' ' | grep . | sort)
[ "$(wc -l <<<"$from_list")" -gt 10 ] || { echo "FAIL: too few queries from $code_table"; exit 1; }
if ! diff <(echo "$from_list") <(echo "$from_man"); then
    echo "FAIL: the queries of $man differ from the list (< list, > man page)"
    exit 1
fi
echo passed
