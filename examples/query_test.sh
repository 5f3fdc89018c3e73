#!/usr/bin/env bash
# The query example against the simulator: each outcome of its calls, at the start and when it
# starts again, ends in its exit status with a message, never in an escaped exception.
#   usage: query_test.sh HWS_EXAMPLE_QUERY HWS_SIM
set -uo pipefail
example=$1 sim=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUILLET_TRACE_FILE=/dev/null
failures=0

# expect EXIT TEXT [SIM_ARGS...]: the example's exit status and a line it writes; no simulator
# with the argument "none".
expect() {
    local exit=$1 text=$2 pid=
    shift 2
    if [[ ${1-} != none ]]; then
        "$sim" "$@" >"$work/sim.log" 2>&1 &
        pid=$!
        for _ in $(seq 100); do
            grep -q listening "$work/sim.log" && break
            sleep 0.05
        done
    fi
    "$example" 0x0101 >"$work/out" 2>&1
    local got=$?
    [[ -n $pid ]] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
    if [[ $got != "$exit" ]] || ! grep -qF -- "$text" "$work/out"; then
        echo "FAIL: sim $*: exit $got, not $exit, or no '$text' in:" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    fi
}

expect 0 "pass-through status 0"
expect 1 "no hardware server (result 1201)" none
# The BPA list fails in the library, and the simulator is gone when the example starts again.
expect 1 "no hardware server (result 1201)" --fault close_after,bytes=10 --exit-after 1
# ... or is still there: the rest goes on over a new connection.
expect 1 "pass-through status 0" --fault close_after,bytes=10,minor=0x1a
# A failure answer leaves the instance usable.
expect 1 "version failed with -268435455, a failure answer" \
    --fault failure,rc=HS_TOO_FEW_PARMS,minor=0x1d
expect 1 "pass-through failed with 1003, a failure answer" --fault failure,rc=HS_BAD_VPORT,major=0x80

((failures == 0)) && echo "the example handles every outcome"
exit $((failures > 0))
