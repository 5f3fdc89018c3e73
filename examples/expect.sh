# The examples' tests share this: expect EXIT TEXT [SIM_ARGS...] starts the simulator with
# SIM_ARGS (none for the one argument "none"), listening at $listen, then runs $example with the
# words of the function example_args (the simulator's port is in $port), and counts a failure
# in $failures unless the example exits EXIT having written TEXT. Needs $example, $sim, $work.
failures=0
port=8877

expect() {
    local exit=$1 text=$2 pid=
    shift 2
    if [[ ${1-} != none ]]; then
        "$sim" --listen "$listen" "$@" >"$work/sim.log" 2>&1 &
        pid=$!
        for _ in $(seq 100); do
            grep -q listening "$work/sim.log" && break
            sleep 0.05
        done
        port=$(sed -n 's/^hws-sim: listening on [^ ]*:\([0-9]*\)$/\1/p' "$work/sim.log")
    fi
    "$example" $(example_args) >"$work/out" 2>&1
    local got=$?
    [[ -n $pid ]] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
    if [[ $got != "$exit" ]] || ! grep -qF -- "$text" "$work/out"; then
        echo "FAIL: sim $*: exit $got, not $exit, or no '$text' in:" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    fi
}
