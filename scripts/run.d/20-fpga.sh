#!/usr/bin/env bash
# FPGA interface on the simulated register file: a torso board in slot 0
# and a head board in slot 1, the demo program writes and reads through
# the interface, then kora-fpga shows what reached the registers.
set -euo pipefail
build=${KORA_BUILD_DIR:?}
top=${KORA_TOP:?}
tool=$build/sim/fpga/kora-fpga
root=$(mktemp -d /tmp/kora-run-fpga-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/FPGA"
cp "$top/sim/fpga/KoraIoHead.xml" "$top/sim/fpga/KoraIoTorso.xml" "$root/FPGA/"
export KORA_ROOT=$root
export KORA_FPGA_SIM=$root/FPGA/fpga-sim.regs
"$tool" init >/dev/null
"$tool" board 0 torso
"$tool" board 1 head
"$tool" write 0 mon_5v 5012
"$build/sim/fpga/kora-fpga-demo" | grep -E '^(demo|FPGAInterface):'
echo "--- registers the engine touched:"
"$tool" list
echo "--- last engine accesses:"
"$tool" log 12
