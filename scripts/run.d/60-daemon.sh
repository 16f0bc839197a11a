#!/usr/bin/env bash
# The board communication daemon with three simulated DSC boards: the CAN hub
# serving can0 and can1, KORAMAIN, boards 7 and 12 on can0 and board 8 on
# can1. Pushboard shows the inventory and installs a newer image on board 7,
# which restarts and reports the new version; a second Pushboard run shows it
# and has nothing left to install. A client process (kora-comm-client) then
# gets two boards' messages through its mailbox and answers one of them on
# its bus. Every step is checked; exits non-zero when
# one fails. The daemon's System V objects and UDP port live in namespaces of
# their own when run as root (unshare), so nothing is left behind.
set -uo pipefail
top=${KORA_TOP:?KORA_TOP is not set}
build=${KORA_BUILD_DIR:?KORA_BUILD_DIR is not set}
if [ "$(id -u)" = 0 ] && [ -z "${KORA_DAEMON_PIECE_ISOLATED:-}" ] && command -v unshare >/dev/null; then
  KORA_DAEMON_PIECE_ISOLATED=1 exec unshare --ipc --net bash "$0" "$@"
fi
[ -n "${KORA_DAEMON_PIECE_ISOLATED:-}" ] && ip link set lo up 2>/dev/null

work=$(mktemp -d /tmp/kora-daemon-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "daemon: FAILED: $*"
  for f in daemon boards; do [ -s "$work/$f.log" ] && tail -n 5 "$work/$f.log" | sed "s/^/daemon: $f: /"; done
  exit 1
}
# The inventory lines of the last of Pushboard's screens.
inventory() {
  sed 's/\x1b\[[0-9;]*[HJ]/\n/g' "$1" | grep 'CANInterface' | tail -n "$2" | sed 's/^ */daemon:   /'
}
board_state() {  # board_state ID KEY: one field of a simulated board
  python3 - "$work/boards.sock" "$1" "$2" <<'EOF'
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(("state %s\n" % sys.argv[2]).encode())
print(json.loads(s.makefile().readline())[0][sys.argv[3]])
EOF
}

cat >"$work/net.xml" <<'EOF'
<Config>
  <NetworkAdapter type="CAN" deviceHandle="can0"/>
  <NetworkAdapter type="CAN" deviceHandle="can1"/>
</Config>
EOF
export KORA_CAN_SIM=$work HC_CONFIG_FILE=$work/net.xml

"$build/sim/can/kora-can-hub" "$work" can0 can1 2>"$work/hub.log" &
pids+=($!)
for _ in $(seq 500); do [ -S "$work/hub.sock" ] && break; sleep 0.01; done
[ -S "$work/hub.sock" ] || fail "the CAN hub did not start"

"$build/programs/KORAMAIN" -verbose >"$work/daemon.log" 2>&1 &
pids+=($!)
python3 "$top/sim/dsc/kora-dsc-board" --control "$work/boards.sock" \
  --board 7,type=3,hw=2,fw=1.2.10,link=can0 --board 8,type=4,hw=1,fw=2.0.1,link=can1 \
  --board 12,type=3,hw=2,fw=1.2.10,link=can0 >"$work/boards.log" 2>&1 &
pids+=($!)
echo "daemon: hub, KORAMAIN and boards 7 (can0), 8 (can1), 12 (can0) started in $work"

# Listed once each has told its partitions (the daemon prints through -verbose).
for _ in $(seq 300); do
  n=$(grep -c 'GET_NB_PARTITION wBoardId:\(7\|8\|12\)$' "$work/daemon.log" 2>/dev/null)
  [ "${n:-0}" -ge 3 ] && break
  sleep 0.1
done
[ "${n:-0}" -ge 3 ] || fail "the boards were not all announced to the daemon"

# Pushboard looks for the upload program in its own directory.
ln -s "$build/programs/Pushboard" "$work/Pushboard"
ln -s "$build/sim/flashkit/flashkit" "$work/flashkit"
mkdir "$work/fw"
printf 'KDSCFW\x8b\x08' >"$work/fw/7_DSC_v1.2.11.bin"  # header: version 1.2.11 = 2187
head -c 2000 /dev/urandom >>"$work/fw/7_DSC_v1.2.11.bin"

"$work/Pushboard" -p "$work/fw" -t 20 >"$work/push1.txt" 2>&1
rc=$?
echo "daemon: the inventory as Pushboard sees it:"
inventory "$work/push1.txt" 4
grep -q 'Number of boards = 3' "$work/push1.txt" || fail "Pushboard did not see three boards"
grep -q 'ID: 7, TYPE: 3, HWVER: 2, FWVER: 2186' "$work/push1.txt" || fail "board 7 not shown at 1.2.10"
[ $rc -eq 0 ] || fail "Pushboard ended with $rc: $(tail -n 3 "$work/push1.txt" | tr '\n' ' ')"
grep -q 'Successfully uploaded 7_DSC_v1.2.11.bin to board ID 7' "$work/push1.txt" ||
  fail "Pushboard did not report the upload"
echo "daemon: Pushboard installed 7_DSC_v1.2.11.bin on board 7 (status 0)"
# The closing reset reaches the board just after Pushboard ends.
for _ in $(seq 100); do
  fw=$(board_state 7 fw)
  [ "$fw" = 2187 ] && break
  sleep 0.1
done
[ "$fw" = 2187 ] || fail "board 7 runs version $fw, not 2187"
grep 'board 7:' "$work/boards.log" | sed 's/^kora-dsc-board: /daemon:   /'

# The restarted board announced its new version; a second run shows it and
# finds nothing to install (same version).
"$work/Pushboard" -p "$work/fw" -t 20 >"$work/push2.txt" 2>&1
rc=$?
echo "daemon: the inventory after the update:"
inventory "$work/push2.txt" 4
grep -q 'ID: 7, TYPE: 3, HWVER: 2, FWVER: 2187' "$work/push2.txt" || fail "the daemon does not list board 7 at 1.2.11"
[ $rc -eq 0 ] || fail "the second Pushboard run ended with $rc"
grep -q 'Successfully uploaded' "$work/push2.txt" && fail "the second run installed again"
# A client process of the daemon: board 12 (can0) and board 8 (can1) send
# messages of data types 3 and 4, which reach the client's mailbox; the
# client answers board 12, and the frame goes out on can0 only, where the
# board was heard, with the controller's direction bit (0x319).
"$build/sim/client/kora-comm-client" listen 3,4 -n 2 -t 10 >"$work/client.log" 2>&1 &
client=$!
pids+=($client)
for _ in $(seq 200); do
  grep -q "New client info: ID$client datatype:4" "$work/daemon.log" && break
  sleep 0.05
done
grep -q "New client info: ID$client datatype:4" "$work/daemon.log" || fail "the client's registration did not reach the daemon"
echo "daemon: client $client registered for data types 3 and 4"
python3 - "$work/boards.sock" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
f = s.makefile("rw")
for cmd in ("raw can0 318 4 0102A0A1", "raw can1 410 2 BEEF"):
    f.write(cmd + "\n"); f.flush()
    if f.readline().strip() != "ok":
        sys.exit("board rig refused " + cmd)
EOF
[ $? -eq 0 ] || fail "the simulated boards did not send their messages"
wait "$client"
rc=$?
grep -v AbsAttachSharedMemory "$work/client.log" | sed 's/^/daemon:   client: /'
[ $rc -eq 0 ] || fail "the client did not get both messages (status $rc)"
grep -q '^type 3 board 12 \[4\] 01 02 A0 A1$' "$work/client.log" || fail "board 12's message did not reach the client as sent"
grep -q '^type 4 board 8 \[2\] BE EF$' "$work/client.log" || fail "board 8's message did not reach the client as sent"
# The dumps outlive every wait below (the clean-up ends them): one that ran
# out while the daemon was slow would look like a frame never sent.
for bus in can0 can1; do
  "$build/sim/can/kora-can" dump $bus -t 20000 >"$work/dump-$bus.log" 2>"$work/dump-$bus.err" &
  pids+=($!)
done
for _ in $(seq 200); do
  grep -q listening "$work/dump-can0.err" && grep -q listening "$work/dump-can1.err" && break
  sleep 0.02
done
# Without both dumps the checks below would blame the daemon (or see nothing
# on a bus nobody watched).
for bus in can0 can1; do
  grep -q listening "$work/dump-$bus.err" ||
    fail "the dump of $bus did not start: $(tail -n 1 "$work/dump-$bus.err")"
done
"$build/sim/client/kora-comm-client" send 3 12 0A0B0C >"$work/send.log" 2>&1 ||
  fail "the client could not send: $(tail -n 1 "$work/send.log")"
for _ in $(seq 200); do grep -q ' 319 ' "$work/dump-can0.log" && break; sleep 0.02; done
grep ' 319 ' "$work/dump-can0.log" | head -n 1 | sed 's/^ */daemon:   on the bus: /'
grep -q ' 319  *\[3\]  0A 0B 0C' "$work/dump-can0.log" || fail "the client's message for board 12 did not go out on can0"
sleep 0.2
grep -q ' 319 ' "$work/dump-can1.log" && fail "the message for board 12 also went out on can1"
echo "daemon: ok: 3 boards listed, board 7 updated from 1.2.10 (2186) to 1.2.11 (2187) over CAN and listed so"
echo "daemon: ok: board messages reached the client's mailbox, and its answer went out on the board's bus only"
exit 0
