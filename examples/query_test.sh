#!/usr/bin/env bash
# The query example against the simulator: each outcome of its calls, at the start and when it
# starts again, ends in its exit status with a message, never in an escaped exception.
#   usage: query_test.sh HWS_EXAMPLE_QUERY HWS_SIM
set -uo pipefail
example=$1 sim=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUILLET_TRACE_FILE=/dev/null
listen=127.0.0.1:8877
example_args() { echo 0x0101; }
source "$(dirname "${BASH_SOURCE[0]}")/expect.sh"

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
