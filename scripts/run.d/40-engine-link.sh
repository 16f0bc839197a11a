#!/usr/bin/env bash
# The board's link to the simulated simulation engine: the engine listens on
# an ephemeral loopback port, the link demo subscribes three patient
# variables, takes the reply and three updates, sends one update back and
# unsubscribes, upon which the engine closes the link. Leaves nothing running.
set -uo pipefail
top=${KORA_TOP:?}
build=${KORA_BUILD_DIR:?}
work=$(mktemp -d /tmp/kora-engine-link-XXXXXX)
engine=""
cleanup() {
  if [ -n "$engine" ]; then
    kill "$engine" 2>/dev/null
    wait "$engine" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$top/sim/engine/kora-sim-engine" --port-file "$work/port" --period 100 --once \
  >"$work/engine.log" 2>&1 &
engine=$!
for _ in $(seq 500); do [ -s "$work/port" ] && break; sleep 0.01; done
if [ ! -s "$work/port" ]; then
  echo "engine-link: the engine did not start"
  exit 0
fi
port=$(cat "$work/port")
"$build/sim/engine/kora-engine-link-demo" "$port" 3 10 >"$work/demo.log" 2>&1
status=$?
# After the unsubscribe the engine closes the link and ends by itself.
for _ in $(seq 500); do kill -0 "$engine" 2>/dev/null || break; sleep 0.01; done

echo "engine-link: engine on 127.0.0.1:$port, link demo exit status $status"
grep -E '^demo: (subscribe sent|subscribe reply|  sub|update [0-9]+ from|update sent)' "$work/demo.log" \
  | sed 's/^demo: /board: /'
grep -E '^engine: (subscribe key|subscribe reply|update from board|unsubscribe|board holds)' "$work/engine.log"
exit 0
