#!/usr/bin/env bash
# The Wireshark dissector, tools/wireshark/hws.lua, as tshark runs it.
#
#   dissector_test.sh names LUA CONSTANTS CODE_TABLE
#       the dissector's names of majors, minors and return codes are those of the list in
#       hs_codes.def as CODE_TABLE prints them, and every code that the protocol header
#       CONSTANTS writes out is among them; tshark (when installed) registers every field that
#       it promises.
#   dissector_test.sh capture LUA HWS_SIM HWSQ EXPECTED WORK
#       hwsq's traffic with hws-sim on port 8877, captured with tcpdump on lo: a query, a
#       failure answer and a newer-form pass-through give the fields of EXPECTED/fields.tsv,
#       the links between answers and requests of EXPECTED/links.tsv and the tree of
#       EXPECTED/tree.golden (tshark -2 -V). The same requests sent again to an
#       hws-sim on another port (the heuristic finds them), cut into other segments and with
#       the answers split, give the same messages. HWS_UPDATE_EXPECTED=1 rewrites the files.
#       Capturing needs root, tcpdump and tshark: without them the test is skipped (77).
set -euo pipefail
mode=$1
lua=$2

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
skip() {
    echo "SKIPPED: $*"
    exit 77
}
finish() {
    [ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
    echo "passed"
    exit 0
}

# tshark with the dissector (-G, when given, first, as tshark wants it); its warning about
# running as root is dropped.
hws_tshark() {
    local report=()
    [ "$1" != -G ] || { report=("$1" "$2"); shift 2; }
    tshark "${report[@]}" -X lua_script:"$lua" "$@" 2> >(grep -v '^Running as user' >&2)
}

# NAME VALUE lines, VALUE in decimal, sorted.
decimal_pairs() {
    while read -r name value; do echo "$name $((value))"; done | sort
}

if [ "$mode" = names ]; then
    constants=$3
    from_list=$("$4" | decimal_pairs)
    from_header=$(sed -nE 's/^const unsigned (char|int) ([A-Z_]+) = (0x[0-9A-Fa-f]+|[0-9]+)u?;.*/\2 \3/p' \
        "$constants" | grep -Ev '^HS_(BOP|HEADER_SIZE|CORRELATOR_SIZE) ' | decimal_pairs)
    [ "$(wc -l <<<"$from_header")" -gt 40 ] || fail "read too few codes from $constants"
    missing=$(comm -23 <(echo "$from_header") <(echo "$from_list"))
    [ -z "$missing" ] || fail "codes of $constants missing from the list: $missing"
    entry='s/^ *\[(0x[0-9A-Fa-f]+|[0-9]+)\] = "([A-Z_]+)",$/\2 \1/p'
    triples=$(sed -n '/^local query_triples = {/,/^}/p' "$lua" | sed -nE "$entry")
    from_lua=$( (sed '/^local query_triples = {/,/^}/d' "$lua" | sed -nE "$entry"
        while read -r part request; do
            echo "QUERY_${part}_REQUEST $request"
            echo "QUERY_${part}_RESPONSE $((request + 1))"
            echo "QUERY_${part}_FAILURE $((request + 2))"
        done <<<"$triples") | decimal_pairs)
    [ "$(wc -l <<<"$from_list")" -gt 80 ] || fail "read too few names from $4"
    diff <(echo "$from_list") <(echo "$from_lua") ||
        fail "the names in $lua differ from the list (< list, > dissector)"
    if command -v tshark >/dev/null; then
        registered=$(hws_tshark -G fields | cut -f3)
        for field in hws.mark hws.major hws.minor hws.length hws.vport hws.cage hws.correlator \
            hws.rc hws.fsp.eyecatcher hws.fsp.total_length hws.fsp.correlation_token \
            hws.fsp.target hws.fsp.flags hws.fsp.pad_length hws.fsp.reserved hws.fsp.opcode \
            hws.fsp.status hws.response_in hws.response_to hws.time; do
            grep -qx "$field" <<<"$registered" || fail "tshark has no field $field"
        done
    else
        echo "tshark is not installed: the registered fields are not checked"
    fi
    finish
fi

sim=$3
hwsq=$4
expected=$5
work=$6
[ "$(id -u)" -eq 0 ] || skip "capturing on lo needs root"
for tool in tcpdump tshark; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
rm -rf "$work"
mkdir -p "$work"

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# wait_for FILE TEXT PID: until FILE holds TEXT, at most 10 s, while PID runs.
wait_for() {
    for _ in $(seq 100); do
        grep -q "$2" "$1" && return 0
        kill -0 "$3" 2>/dev/null || break
        sleep 0.1
    done
    cat "$1" >&2
    echo "no '$2' in $1" >&2
    exit 1
}

# start_sim NAME OPTION...: hws-sim in the background; sets sim_pid and sim_port.
start_sim() {
    "$sim" --quiet "${@:2}" >"$work/$1.out" 2>"$work/$1.err" &
    sim_pid=$!
    pids+=("$sim_pid")
    wait_for "$work/$1.out" "listening on" "$sim_pid"
    sim_port=$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$work/$1.out")
}

# capture FILE PORT: tcpdump on lo for the port in the background; sets capture_pid. Each
# packet is written as it comes; the ring holds 8 KiB of each packet (the test's are smaller)
# and 32 MiB keep a burst from overflowing it.
capture() {
    tcpdump --immediate-mode -s 8192 -B 32768 -i lo -U -w "$1" tcp port "$2" 2>"$1.log" &
    capture_pid=$!
    pids+=("$capture_pid")
    wait_for "$1.log" "listening on" "$capture_pid"
}

# end_capture FILE PORT: ends the capture of capture_pid; fails when the kernel dropped packets
# of it, as a busy machine's does now and then. tcpdump writes packets in order and drops
# those it has not read when it is stopped: it stops once a last connection of our own to the
# port, from a port read back from /proc, is in the file.
end_capture() {
    local own inode
    exec 4<>"/dev/tcp/127.0.0.1/$2"
    inode=$(readlink "/proc/$BASHPID/fd/4" | tr -dc 0-9)
    own=$(awk -v inode="$inode" '$10 == inode { split($2, end, ":"); print end[2] }' /proc/net/tcp)
    exec 4>&-
    for _ in $(seq 100); do
        [ -z "$(tcpdump -r "$1" -n -c 1 "src port $((16#$own))" 2>/dev/null)" ] || break
        sleep 0.1
    done
    kill -INT "$capture_pid"
    wait "$capture_pid" || true
    grep -q '^0 packets dropped by kernel' "$1.log"
}

# stop PID: ends a process of ours and waits for it.
stop() {
    kill -INT "$1"
    wait "$1" || true
}

fields=(hws.mark hws.major hws.minor hws.length hws.vport hws.cage hws.has_trailer
    hws.correlator hws.rc hws.status hws.command hws.data hws.fsp.eyecatcher
    hws.fsp.total_length hws.fsp.correlation_token hws.fsp.target hws.fsp.flags
    hws.fsp.pad_length hws.fsp.reserved hws.fsp.opcode hws.fsp.status)

# messages CAPTURE SERVER_PORT: one line per frame that ends messages, its direction first
# ("request" or "answer"), then the fields (a frame that ends several lists each field's values
# with commas).
messages() {
    local -a options=()
    for field in "${fields[@]}"; do options+=(-e "$field"); done
    hws_tshark -r "$1" -Y hws -T fields -e tcp.srcport "${options[@]}" |
        awk -F'\t' -v OFS='\t' -v port="$2" '{ $1 = ($1 == port ? "answer" : "request"); print }'
}

# sequences: from the lines of messages, each field's values in one direction, in stream
# order, one line per direction and field: what stays the same however the bytes are cut.
sequences() {
    awk -F'\t' -v names="${fields[*]}" '
        BEGIN { n = split(names, name, " ") }
        { for (i = 2; i <= NF; i++) if ($i != "") seq[$1 " " name[i - 1]] = seq[$1 " " name[i - 1]] "," $i }
        END { for (key in seq) print key seq[key] }' | sort
}

# links CAPTURE: each frame of messages by its place among them (1, 2, ...), then, from
# tshark's two passes, the places of the frames that hold its requests' answers
# (hws.response_in) and its answers' requests (hws.response_to), and "delay" for each answer's
# time since its request (hws.time) that is a number of seconds from 0 to 10.
links() {
    hws_tshark -2 -r "$1" -Y hws -T fields -e frame.number -e hws.response_in -e hws.response_to \
        -e hws.time | awk -F'\t' -v OFS='\t' '
        function places(list,    n, i, v, out) {
            n = split(list, v, ",")
            for (i = 1; i <= n; i++) out = out (i > 1 ? "," : "") (v[i] in place ? place[v[i]] : "?" v[i])
            return out
        }
        function delays(list,    n, i, v, out) {
            n = split(list, v, ",")
            for (i = 1; i <= n; i++)
                out = out (i > 1 ? "," : "") (v[i] ~ /^[0-9.]+$/ && v[i] + 0 < 10 ? "delay" : v[i])
            return out
        }
        { place[$1] = NR; line[NR] = $0 }
        END {
            print "message", "response_in", "response_to", "time"
            for (i = 1; i <= NR; i++) {
                split(line[i], v, "\t")
                print i, places(v[2]), places(v[3]), delays(v[4])
            }
        }'
}

# compare NAME ACTUAL: ACTUAL is the expected file NAME (or becomes it on update).
compare() {
    if [ "${HWS_UPDATE_EXPECTED:-}" = 1 ]; then
        cp "$2" "$expected/$1"
        echo "wrote $expected/$1"
    else
        diff "$expected/$1" "$2" || fail "$2 differs from $expected/$1 (< expected, > got)"
    fi
}

# The library's traffic on port 8877: a query, a failure answer (no device on the virtual
# port) and a newer-form pass-through, one connection each.
# Taken again when the kernel dropped packets of the capture.
for attempt in 1 2 3 4 5; do
    start_sim direct --record "$work/direct.jsonl"
    capture "$work/direct.pcap" 8877
    "$hwsq" query version >/dev/null
    "$hwsq" passthru --port 0x0999 --newer 01 >/dev/null 2>"$work/failure.err" || true
    "$hwsq" passthru --port 0x0201 --newer --dca 01 >/dev/null
    complete=0
    end_capture "$work/direct.pcap" 8877 && complete=1
    stop "$sim_pid"
    [ "$complete" = 0 ] || break
    echo "the kernel dropped packets of capture $attempt of the library's traffic: taken again"
done
grep -q "1003 HS_BAD_VPORT" "$work/failure.err" ||
    fail "the pass-through to an unknown virtual port ended otherwise: $(cat "$work/failure.err")"

{
    printf 'direction'
    printf '\t%s' "${fields[@]}"
    printf '\n'
    messages "$work/direct.pcap" 8877
} >"$work/fields.tsv"
compare fields.tsv "$work/fields.tsv"
# The dissector's tree of each message, without the frame, Ethernet, IP and TCP layers, whose
# ports and times change from run to run.
links "$work/direct.pcap" >"$work/links.tsv"
compare links.tsv "$work/links.tsv"
# The dissector's tree of each message, without the frame, Ethernet, IP and TCP layers, whose
# ports and times change from run to run; so do the frame numbers of the links and the
# delays, which are shown as in links.tsv, and the simulator's version text, its answer to
# the version query, which is the project's version.
frames=$(hws_tshark -r "$work/direct.pcap" -Y hws -T fields -e frame.number | tr '\n' ' ')
version=$(printf '%s' "$("$sim" --version)" | od -An -tx1 | tr -d ' \n')
hws_tshark -2 -r "$work/direct.pcap" -Y hws -O hws |
    awk '/^Hardware Server Protocol/ { shown = 1 } /^$/ { if (shown) print; shown = 0 } shown' |
    awk -v frames="$frames" -v version="$version" '
        BEGIN { n = split(frames, f, " "); for (i = 1; i <= n; i++) place[f[i]] = i }
        $0 == "    Payload: " version { $0 = "    Payload: SIM_VERSION" }
        match($0, /\[(Response|Request) in: [0-9]+\]/) {
            split(substr($0, RSTART, RLENGTH - 1), w, ": ")
            $0 = substr($0, 1, RSTART - 1) w[1] ": message frame " place[w[2]] "]"
        }
        /\[Time since request: [0-9.]+ seconds\]/ { sub(/[0-9.]+ seconds/, "DELAY seconds") }
        { print }' >"$work/tree.golden"
compare tree.golden "$work/tree.golden"

# The same requests, as hws-sim recorded them, on one connection to an hws-sim on a port of its
# own choice, which answers in pieces of 7 bytes. The requests go in three writes, cut at byte
# 10 and 20 bytes into the third request: a header split across segments, and two messages and
# a half in one segment.
requests=$(sed -n 's/.*"request":"\([0-9a-f][0-9a-f]*\)".*/\1/p' "$work/direct.jsonl")
answers=$(sed -n 's/.*"answer":"\([0-9a-f][0-9a-f]*\)".*/\1/p' "$work/direct.jsonl" | tr -d '\n')
[ "$(wc -l <<<"$requests")" -eq 3 ] || fail "hws-sim recorded $(wc -l <<<"$requests") requests, not 3"
all=$(tr -d '\n' <<<"$requests")
first=$(head -1 <<<"$requests")
second=$(sed -n 2p <<<"$requests")
cut2=$((${#first} + ${#second} + 40))
send() { printf "$(sed 's/../\\x&/g' <<<"$1")" >&3; }
for attempt in 1 2 3 4 5; do
    # A port that no dissector of tshark's own claims, so that only the heuristic can find hws.
    for _ in 1 2 3 4 5; do
        start_sim cut --listen 127.0.0.1:0 --fault split,piece=7,gap_ms=2
        hws_tshark -G decodes | grep -q "^tcp.port	$sim_port	" || break
        stop "$sim_pid"
    done
    [ "$sim_port" != 8877 ] || fail "hws-sim took port 8877"
    capture "$work/cut.pcap" "$sim_port"
    exec 3<>"/dev/tcp/127.0.0.1/$sim_port"
    send "${all:0:20}"
    sleep 0.05
    send "${all:20:cut2-20}"
    sleep 0.05
    send "${all:cut2}"
    arrived=1
    timeout 10 head -c $((${#answers} / 2)) <&3 >"$work/cut.answers" || arrived=0
    exec 3>&-
    complete=0
    end_capture "$work/cut.pcap" "$sim_port" && complete=1
    stop "$sim_pid"
    [ "$complete" = 0 ] || break
    echo "the kernel dropped packets of capture $attempt of the cut requests: taken again"
done
[ "$arrived" = 1 ] || fail "the answers did not all arrive"

messages "$work/cut.pcap" "$sim_port" >"$work/cut.tsv"
diff <(messages "$work/direct.pcap" 8877 | sequences) <(sequences <"$work/cut.tsv") ||
    fail "the messages cut at other places differ from those of $work/direct.pcap (< direct, > cut)"
cut -f3 "$work/cut.tsv" | grep -q , || fail "no segment of $work/cut.pcap ends several messages"
# However the bytes are cut, each request is linked to its answer and each answer to its
# request, with its delay.
links "$work/cut.pcap" >"$work/cut-links.tsv"
for column in 2 3 4; do
    linked=$(tail -n +2 "$work/cut-links.tsv" | cut -f"$column" | tr ',' '\n' | grep -c . || true)
    [ "$linked" -eq 3 ] || fail "$linked, not 3, values in column $column of $work/cut-links.tsv"
done
! grep -q '?' "$work/cut-links.tsv" || fail "a link of $work/cut-links.tsv names no frame of messages"
for side in src dst; do
    [ -n "$(hws_tshark -r "$work/cut.pcap" -Y "tcp.${side}port == $sim_port && tcp.segment.count > 1" \
        -T fields -e frame.number)" ] ||
        fail "no message of $work/cut.pcap (tcp.${side}port $sim_port) spans several segments"
done
finish
