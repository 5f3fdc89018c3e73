#!/usr/bin/env bash
# The Client's example against the simulator on a free port: each outcome ends in its exit
# status with the Client's message, and a late answer costs one call, not the rest.
#   usage: client_test.sh HWS_EXAMPLE_CLIENT HWS_SIM
set -uo pipefail
example=$1 sim=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
listen=127.0.0.1:0
example_args() { echo 127.0.0.1 "$port" 0x0101; }
source "$(dirname "${BASH_SOURCE[0]}")/expect.sh"

expect 0 "pass-through status 0"
expect 0 "version: HWS_RC_TIMED_OUT (1206): no answer header within 2000 ms" \
    --fault no_answer,minor=QUERY_VERSION_REQUEST
expect 0 "pass-through status 0" --fault no_answer,minor=QUERY_VERSION_REQUEST
expect 0 "BPA list: HWS_RC_BAD_RESPONSE (1202): answer rejected: cage 1 is not the request's 0" \
    --fault wrong,field=cage,minor=QUERY_GLOBAL_BPAS_REQUEST
expect 1 "pass-through: HS_BAD_VPORT (1003): failure answer of the hardware server" \
    --fault failure,rc=HS_BAD_VPORT,major=HS_BPA_PASS_THROUGH
expect 1 "connect: HWS_RC_NO_CONNECTION (1201): connect to 127.0.0.1:$port: Connection refused" none
exit $((failures > 0))
