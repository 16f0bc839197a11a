#!/usr/bin/env bash
# FPGA interface on the simulated register file: a torso board in slot 0
# and a head board in slot 1, the demo program writes and reads through
# the interface, then kora-fpga shows what reached the registers.
# Expected: both boards found, the queued and polled reads give back what
# was written and put there, "audio_config" holds 15, and the interface
# stops cleanly.
set -uo pipefail
build=${KORA_BUILD_DIR:?}
top=${KORA_TOP:?}
tool=$build/sim/fpga/kora-fpga
root=$(mktemp -d /tmp/kora-run-fpga-XXXXXX)
trap 'rm -rf "$root"' EXIT
fail() { echo "fpga: FAILED: $*"; exit 1; }
mkdir -p "$root/FPGA"
cp "$top/sim/fpga/KoraIoHead.xml" "$top/sim/fpga/KoraIoTorso.xml" "$root/FPGA/" || fail "no definition files"
export KORA_ROOT=$root
export KORA_FPGA_SIM=$root/FPGA/fpga-sim.regs
"$tool" init >/dev/null || fail "kora-fpga init"
"$tool" board 0 torso || fail "kora-fpga board 0 torso"
"$tool" board 1 head || fail "kora-fpga board 1 head"
"$tool" write 0 mon_5v 5012 || fail "kora-fpga write"
timeout 60 "$build/sim/fpga/kora-fpga-demo" >"$root/demo.out" 2>&1
status=$?
grep -E '^(demo|FPGAInterface):' "$root/demo.out"
echo "--- registers the engine touched:"
"$tool" list | tee "$root/list.out"
echo "--- last engine accesses:"
"$tool" log 12

[ $status -eq 0 ] || { tail -n 20 "$root/demo.out"; fail "kora-fpga-demo exit status $status"; }
for want in 'demo: 2 board\(s\) found' 'control read back 0x0103' 'mon_5v polled every 20 ms = 5012' \
            'major_rev_number \(direct read\) = 1' 'FPGA interface stopped and destroyed'; do
  grep -qE "$want" "$root/demo.out" || fail "the demo did not report \"$want\""
done
grep -qE '^  audio_config +0x0f0 +15 ' "$root/list.out" || fail "audio_config does not hold 15"
echo "fpga: ok"
