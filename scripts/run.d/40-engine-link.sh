#!/usr/bin/env bash
# The board's link to the simulated simulation engine: the engine listens on
# an ephemeral loopback port, the link demo subscribes three patient
# variables, takes the reply and three updates, sends one update back and
# unsubscribes, upon which the engine closes the link. Leaves nothing running.
# Expected: the demo ends with status 0 after the reply and three updates,
# the engine gets the board's update (36.5) and ends by itself.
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
  echo "engine-link: FAILED: the engine did not start"
  sed 's/^/  /' "$work/engine.log"
  exit 1
fi
port=$(cat "$work/port")
timeout 60 "$build/sim/engine/kora-engine-link-demo" "$port" 3 10 >"$work/demo.log" 2>&1
status=$?
# After the unsubscribe the engine closes the link and ends by itself.
ended=0
for _ in $(seq 500); do kill -0 "$engine" 2>/dev/null || { ended=1; break; }; sleep 0.01; done

echo "engine-link: engine on 127.0.0.1:$port, link demo exit status $status"
grep -E '^demo: (subscribe sent|subscribe reply|  sub|update [0-9]+ from|update sent)' "$work/demo.log" \
  | sed 's/^demo: /board: /'
grep -E '^engine: (subscribe key|subscribe reply|update from board|unsubscribe|board holds)' "$work/engine.log"

wrong=()
[ "$status" -eq 0 ] || wrong+=("link demo exit status $status")
grep -q '^demo: subscribe reply, key 0x[0-9a-f]*, 3 variables' "$work/demo.log" || wrong+=("no subscribe reply")
[ "$(grep -c '^demo: update [0-9]* from the engine' "$work/demo.log")" -eq 3 ] || wrong+=("not three updates")
grep -q '^engine: update from board.*= 36.5' "$work/engine.log" || wrong+=("the engine did not get the update")
[ $ended -eq 1 ] || wrong+=("the engine did not end after the unsubscribe")
if [ ${#wrong[@]} -gt 0 ]; then
  echo "engine-link: FAILED: $(IFS=';'; echo "${wrong[*]}" | sed 's/;/; /g')"
  exit 1
fi
echo "engine-link: ok"
