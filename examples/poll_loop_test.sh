#!/usr/bin/env bash
# The engine on a poll loop against the simulator on a free port: the four calls answered one
# after the other, a late one failing alone by its deadline.
#   usage: poll_loop_test.sh HWS_EXAMPLE_POLL_LOOP HWS_SIM
set -uo pipefail
example=$1 sim=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
listen=127.0.0.1:0
example_args() { echo 127.0.0.1 "$port"; }
source "$(dirname "${BASH_SOURCE[0]}")/expect.sh"

expect 0 "call 4: 13 bytes"
expect 1 "call 3: HWS_RC_TIMED_OUT (1206): no answer header within 2000 ms" --fault no_answer,nth=3
expect 1 "connect: HWS_RC_NO_CONNECTION (1201): connect to 127.0.0.1:$port: Connection refused" none
exit $((failures > 0))
