#!/usr/bin/env bash
# Two data cross bar nodes as processes (kora-xbar) in a network namespace
# of their own: they hear each other's self-claims on the signalling group,
# node 1 opens a flow to node 2 asking for its echo service and checks that
# every line comes back; then a web client (curl) fetches a file through
# node 2's web daemon, which relays it from a local web server, and the
# bytes are compared. Needs root for the namespace (its loopback carries the
# multicast); without it the piece says so and passes without running.
set -uo pipefail
top=${KORA_TOP:?KORA_TOP is not set}
build=${KORA_BUILD_DIR:?KORA_BUILD_DIR is not set}
if [ -z "${KORA_XBAR_PIECE_ISOLATED:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
    echo "xbar: skipped: the nodes need a network namespace of their own (run as root)"
    exit 0
  fi
  KORA_XBAR_PIECE_ISOLATED=1 exec unshare --net bash "$0" "$@"
fi
ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo ||
  { echo "xbar: FAILED: no multicast on the namespace's loopback"; exit 1; }

node=$build/programs/kora-xbar
work=$(mktemp -d /tmp/kora-xbar-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "xbar: FAILED: $*"
  for f in node1 node2 web; do
    [ -s "$work/$f.log" ] && grep -v 'Web Agent\|^\s*$' "$work/$f.log" | tail -n 5 | sed "s/^/xbar: $f: /"
  done
  exit 1
}
signalling=(-group 239.255.77.1:7002)

mkdir "$work/site"
head -c 100000 /dev/urandom >"$work/site/chart.bin"  # about ten frames' worth
(cd "$work/site" && exec python3 -m http.server 8080 --bind 127.0.0.1) >"$work/web.log" 2>&1 &
pids+=($!)

"$node" -id 0x20000 -name ward -ip 127.0.0.1 -tcp 7200 -udp 7201 "${signalling[@]}" \
  -echo -web 7280 127.0.0.1:8080 >"$work/node2.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q 'up on' "$work/node2.log" && break; sleep 0.1; done
grep -q 'up on' "$work/node2.log" || fail "node 0x20000 did not come up"
sed 's/\x1b\[[0-9;]*m//g' "$work/node2.log" | grep -h 'up on' | sed 's/^kora-xbar: /xbar: /'

"$node" -id 0x10000 -name bedside -ip 127.0.0.1 -tcp 7100 -udp 7101 "${signalling[@]}" \
  -send 0x20000 "heart rate 72" -send 0x20000 "SpO2 98" -for 30 >"$work/node1.log" 2>&1
rc=$?
grep -h 'up on\|flow\|came back\|FAILED' "$work/node1.log" | sed 's/^kora-xbar: /xbar: /'
[ $rc -eq 0 ] || fail "node 0x10000 ended with $rc"
[ "$(grep -c 'came back from node 0x20000' "$work/node1.log")" = 2 ] || fail "not every line came back"
grep -q 'flow .* from node 0x10000 accepted' "$work/node2.log" || fail "node 0x20000 did not accept the flow"

for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.1; done
curl -s --max-time 20 -o "$work/fetched.bin" http://127.0.0.1:7280/chart.bin || fail "curl through the web daemon failed"
cmp -s "$work/site/chart.bin" "$work/fetched.bin" ||
  fail "the relayed file differs ($(stat -c %s "$work/fetched.bin" 2>/dev/null || echo 0) bytes)"
echo "xbar: curl fetched chart.bin through node 0x20000's web daemon: 100000 bytes, identical"
echo "xbar: ok: the nodes found each other, a negotiated flow carried 2 lines there and back, and the web relay passed a file byte for byte"
exit 0
