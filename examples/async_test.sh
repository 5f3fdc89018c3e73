#!/usr/bin/env bash
# The coroutine example against the simulator on a free port: every assembly polled at once,
# each answer printed, a late or failed one costing only its own poll.
#   usage: async_test.sh HWS_EXAMPLE_ASYNC HWS_SIM
set -uo pipefail
example=$1 sim=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
listen=127.0.0.1:0
example_args() { echo 127.0.0.1 "$port"; }
source "$(dirname "${BASH_SOURCE[0]}")/expect.sh"

expect 0 "0x0101: status 0: frame=1 side=A power=on"
expect 0 "0x0112: status 0: \x01"
expect 0 "4 power assemblies" --fault delay_header,ms=300,vport=0x0102
expect 1 "0x0111: HS_BAD_VPORT (1003): failure answer of the hardware server" \
    --fault failure,rc=HS_BAD_VPORT,vport=0x0111
expect 1 "0x0102: HWS_RC_TIMED_OUT (1206): no answer header within 2000 ms" \
    --fault no_answer,vport=0x0102
expect 1 "BPA list: HWS_RC_NO_CONNECTION (1201): connect to 127.0.0.1:$port: Connection refused" none
exit $((failures > 0))
