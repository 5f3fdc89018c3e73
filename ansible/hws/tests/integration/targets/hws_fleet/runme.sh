#!/usr/bin/env bash
# The fleet: four simulated hosts, each a network namespace of its own with hws-sim on its
# 127.0.0.1:8877, reached through an interpreter that enters it: two answer, one has a fault
# rule that leaves every request unanswered, one has no hardware server. The play runs as it is,
# then in check mode; the simulators' records must show that the commands that change the device
# reached the hosts in the first run and no host in the second.
set -euo pipefail
# The simulator: HWS_SIM, else the one built beside the hwsclient package that the modules import.
HWS_SIM=${HWS_SIM:-$(/usr/bin/python3 -c "from hwsclient import _build; print(_build.HWS_SIM)")}
work=$(mktemp -d "${TMPDIR:-/tmp}/hws-fleet-XXXXXX")
run_id=hws$$-${RANDOM}
hosts=(frame-a frame-b frame-late frame-down)
declare -A ns=() pid=()

cleanup() {
    for host in "${!pid[@]}"; do kill "${pid[$host]}" 2>/dev/null || true; done
    for host in "${!pid[@]}"; do wait "${pid[$host]}" 2>/dev/null || true; done
    for host in "${!ns[@]}"; do ip netns del "${ns[$host]}" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

for i in "${!hosts[@]}"; do
    host=${hosts[$i]}
    ns[$host]=$run_id-$i
    ip netns add "${ns[$host]}"
    ip -n "${ns[$host]}" link set lo up
    printf '#!/bin/sh\nexec ip netns exec %s /usr/bin/python3 "$@"\n' "${ns[$host]}" >"$work/python-$host"
    chmod +x "$work/python-$host"
done
# What the simulator answers to the version query: its own version.
sim_version=$("$HWS_SIM" --version)
cat >"$work/inventory.yml" <<YAML
fleet:
  vars:
    ansible_connection: local
    sim_version: "$sim_version"
  hosts:
    frame-a: {ansible_python_interpreter: $work/python-frame-a}
    frame-b: {ansible_python_interpreter: $work/python-frame-b}
    frame-late: {ansible_python_interpreter: $work/python-frame-late, expect_rc: 1206, expect_rc_name: HWS_RC_TIMED_OUT}
    frame-down: {ansible_python_interpreter: $work/python-frame-down, expect_rc: 1201, expect_rc_name: HWS_RC_NO_CONNECTION}
YAML

# start_fleet RUN: a simulator for each host but frame-down, recording into RUN-HOST.jsonl.
start_fleet() {
    local host fault
    for host in frame-a frame-b frame-late; do
        fault=()
        [ "$host" = frame-late ] && fault=(--fault no_answer)
        ip netns exec "${ns[$host]}" "$HWS_SIM" --quiet --record "$work/$1-$host.jsonl" "${fault[@]}" \
            >"$work/$1-$host.log" 2>&1 &
        pid[$host]=$!
    done
    for host in frame-a frame-b frame-late; do
        for _ in $(seq 200); do
            grep -q 'listening on 127.0.0.1:8877' "$work/$1-$host.log" && continue 2
            kill -0 "${pid[$host]}" 2>/dev/null || break
            sleep 0.05
        done
        cat "$work/$1-$host.log" >&2
        echo "hws-sim of $host did not start" >&2
        exit 1
    done
}
stop_fleet() {
    local host
    for host in "${!pid[@]}"; do kill "${pid[$host]}"; wait "${pid[$host]}" || true; done
    pid=()
}

# play RUN [OPTIONS]: the play, whose recap must show frame-a and frame-b ok, frame-late and
# frame-down failed (ansible-playbook's status 2: some hosts failed).
play() {
    local run=$1 status=0
    shift
    start_fleet "$run"
    ANSIBLE_FORKS=4 ansible-playbook -i "$work/inventory.yml" fleet.yml "$@" | tee "$work/$run.out" || status=$?
    stop_fleet
    [ "$status" -eq 2 ] || { echo "ansible-playbook $*: status $status, not 2" >&2; exit 1; }
    for host in frame-a frame-b; do
        grep -Eq "^$host +: ok=[0-9]+ +changed=[1-9][0-9]* +unreachable=0 +failed=0 " "$work/$run.out" ||
            { echo "$run: $host did not succeed" >&2; exit 1; }
    done
    for host in frame-late frame-down; do
        grep -Eq "^$host +: .* failed=1 " "$work/$run.out" || { echo "$run: $host did not fail" >&2; exit 1; }
    done
}

# changing RUN: the pass-through requests in RUN's records to the virtual ports that the play's
# commands with changes: true go to, 0x0102 and 0x0212, one line each (host, vport).
changing() {
    /usr/bin/python3 - "$work" "$1" <<'PY'
import json, pathlib, sys
work, run = pathlib.Path(sys.argv[1]), sys.argv[2]
for record in sorted(work.glob(run + "-*.jsonl")):
    for line in record.read_text().splitlines()[1:]:
        request = bytes.fromhex(json.loads(line).get("request", ""))
        major, vport = request[4], int.from_bytes(request[8:12], "little")
        if major != 0x10 and vport in (0x0102, 0x0212):
            print(record.stem, hex(vport))
PY
}

play normal
[ "$(changing normal | wc -l)" -eq 4 ] || { changing normal; echo "normal: the changing commands did not reach both hosts" >&2; exit 1; }
play check --check
reached=$(changing check)
[ -z "$reached" ] || { echo "check mode sent commands that change the device: $reached" >&2; exit 1; }
echo "fleet: both runs as expected; check mode sent no command that changes the device"
