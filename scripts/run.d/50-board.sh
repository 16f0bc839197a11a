#!/usr/bin/env bash
# The whole board on the simulated rig: the sound card, the FPGA register
# file with a torso board in slot 0 and a head board in slot 1, the
# simulated engine driven through its control channel, and the board main
# (programs/kora-board). A scripted scenario (startup sound, a speech id, a
# UA request cutting a long speech, teeth, breath flows through +10 and -10,
# volumes, patient speed 2 then 1) ends with what was played at the card,
# what "audio_config" saw and which Tx values reached the engine, and a
# one-line result; the exit status is 0 only when every expectation held.
#
# As root the piece runs in a network namespace of its own whose loopback
# carries multicast: the engine then advertises itself and the board finds
# it by name ("CommThread: Found Simulation Engine ..."); otherwise the
# board is given the engine's address.
set -uo pipefail
top=${KORA_TOP:?}
build=${KORA_BUILD_DIR:?}
if [ "$(id -u)" = 0 ] && [ -z "${KORA_BOARD_PIECE_ISOLATED:-}" ] && command -v unshare >/dev/null; then
  KORA_BOARD_PIECE_ISOLATED=1 exec unshare --net bash "$0" "$@"
fi
if [ -n "${KORA_BOARD_PIECE_ISOLATED:-}" ]; then
  ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo &&
    export KORA_BOARD_FIND=1
fi
work=$(mktemp -d /tmp/kora-board-XXXXXX)
trap 'rm -rf "$work"' EXIT
if [ ! -x "$build/programs/kora-board" ]; then
  echo "board: FAILED: $build/programs/kora-board was not built"
  exit 1
fi
python3 "$top/scripts/kora-board-scenario" "$build" "$top" "$work"
