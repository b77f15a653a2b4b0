#!/bin/sh
# RunMinimalHost.sh SERVER HOST
#
# Runs the minimal host against the test server program, over IPC (an absolute ipc:// address
# as its task id) and over WebSocket (a port the server picks), and checks that each side saw
# the other's payload and that the voice assistant was registered. Exit status 0 when both runs
# did; otherwise the outputs are shown.
set -u
server=$1
host=$2
work=$(mktemp -d /tmp/torvin-minimal-host.XXXXXX)
server_pid=

finish() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    exec 3>&- 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT

fail() {
    echo "FAILED: $1"
    echo "--- server"; cat "$work/server.out"
    echo "--- host"; cat "$work/host.out"
    exit 1
}

# Starts the server with the given options; its input stays open on descriptor 3 until `stop`.
start_server() {
    rm -f "$work/in" && mkfifo "$work/in"
    "$server" "$@" --echo <"$work/in" >"$work/server.out" 2>&1 &
    server_pid=$!
    exec 3>"$work/in"
    tries=0
    until grep -q "listening on" "$work/server.out"; do
        tries=$((tries + 1))
        [ "$tries" -gt 300 ] && { : >"$work/host.out"; fail "the server did not start"; }
        sleep 0.1
    done
}

stop_server() {
    exec 3>&-
    wait "$server_pid" || fail "the server exited with $?"
    server_pid=
}

# check LINK: what both sides must have printed.
check() {
    grep -q "^received a text payload of 27 bytes: hello from the minimal host" "$work/host.out" ||
        fail "$1: the host did not receive the echo"
    grep -q "^voice assistant registered" "$work/host.out" ||
        fail "$1: the host did not register the voice assistant"
    grep -q "^$1: received text 27 bytes: hello from the minimal host" "$work/server.out" ||
        fail "$1: the server did not receive the host's payload"
}

start_server --ipc "ipc://$work/host.ipc"
env -u TORVIN_ENV_DATACHANNEL_WS_PORT "$host" "ipc://$work/host.ipc" >"$work/host.out" 2>&1 ||
    fail "ipc: the host exited with $?"
stop_server
check ipc

start_server --ws 0
port=$(sed -n 's|^ws: listening on ws://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/server.out")
TORVIN_ENV_DATACHANNEL_WS_PORT=$port "$host" minimal-host >"$work/host.out" 2>&1 ||
    fail "ws: the host exited with $?"
stop_server
check ws
