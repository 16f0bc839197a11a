#!/usr/bin/env bash
# check_install.sh BUILD_DIR SOURCE_DIR CC LINKER [CFLAG ...] [-- EMULATOR ...]
# Installs the build tree into a scratch prefix, checks that the library,
# its headers, the pkg-config file and the programs land there, builds the
# C board main of this folder (GNU C11: the headers use POSIX types)
# against the installed tree with pkg-config only, and runs it (under
# EMULATOR when one is given) and the installed voicetest. LINKER is CC,
# or the C++ driver where the library carries sanitizer calls whose
# runtime only the C++ driver links.
set -uo pipefail
build=$1 src=$2 cc=$3 linker=$4; shift 4
cflags=() emulator=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do cflags+=("$1"); shift; done
[ $# -gt 0 ] && shift
emulator=("$@")
work=$(mktemp -d /tmp/kora-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/usr
fail=0
note() { echo "$1: $2"; [ "$1" = ok ] || fail=1; }

# The board component: the fixed folders are absolute paths of the board.
if ! cmake --install "$build" --prefix "$prefix" --component board >"$work/install.log" 2>&1; then
  cat "$work/install.log"; echo "FAILED: cmake --install"; exit 1
fi
pc=$(find "$prefix" -name kora-hwengine.pc -path '*/pkgconfig/*' | head -n 1)
if [ -z "$pc" ]; then echo "FAILED: no kora-hwengine.pc installed"; exit 1; fi
libdir=$(dirname "$(dirname "$pc")")
for f in "$libdir/libkora-hwengine.so" "$prefix/bin/voicetest" \
         "$prefix/include/kora/Firmware/HardwareEngine/EFBVar.h" \
         "$prefix/include/kora/Firmware/HardwareEngine/CBS/Voice/VoiceFiles.h" \
         "$prefix/include/kora/CoreServiceSDK/FundamentLib/ZENTArray.h" \
         "$prefix/include/kora/RegisterAccess.h"; do
  if [ -e "$f" ]; then note ok "installed ${f#"$prefix"/}"; else note FAILED "missing ${f#"$prefix"/}"; fi
done
# Only the C interface goes out: no test, rig or internal header.
stray=$(find "$prefix/include" -type f ! -name '*.h')
[ -z "$stray" ] || note FAILED "not a header under include: $stray"

# The board main sees nothing of this tree but what pkg-config says.
export PKG_CONFIG_PATH=$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
if ! flags=$(pkg-config --cflags --libs kora-hwengine 2>"$work/pc.err"); then
  cat "$work/pc.err"; echo "FAILED: pkg-config kora-hwengine"; exit 1
fi
echo "pkg-config --cflags --libs kora-hwengine: $flags"
# shellcheck disable=SC2086 # the flags are words
if ! "$cc" -std=gnu11 -Wall -Wextra -Werror "${cflags[@]}" $(pkg-config --cflags kora-hwengine) \
      -c "$src/tests/install/board_main.c" -o "$work/board_main.o" >"$work/cc.log" 2>&1 ||
   ! "$linker" "${cflags[@]}" "$work/board_main.o" $(pkg-config --libs kora-hwengine) \
      -o "$work/board_main" >>"$work/cc.log" 2>&1; then
  cat "$work/cc.log"; echo "FAILED: the board main does not build against the installed tree"; exit 1
fi
note ok "board main built with pkg-config alone"

mkdir -p "$work/root/Sounds/Speech"
python3 "$src/sim/alsa/kora-demo-wav" "$work/root/Sounds/Speech/1.wav" 0.2 || note FAILED "demo sound"
if KORA_ROOT=$work/root LD_LIBRARY_PATH=$libdir "${emulator[@]}" "$work/board_main" >"$work/main.out" 2>&1; then
  note ok "board main ran"
else
  note FAILED "board main exit status $?"
fi
sed 's/^/  /' "$work/main.out"
grep -q '^board main: 0 failure(s)$' "$work/main.out" || note FAILED "board main checks"

# The same board main brings the whole engine up on the rig, in the board's
# order: the card, a register file with a torso board in slot 0 and a head
# board in slot 1, the definition files and the startup sound.
rig=$work/rig
mkdir -p "$rig/root/FPGA" "$rig/root/Sounds/Speech"
cp "$src/sim/fpga/KoraIoHead.xml" "$src/sim/fpga/KoraIoTorso.xml" "$rig/root/FPGA/"
python3 "$src/sim/alsa/kora-demo-wav" "$rig/root/Sounds/Speech/3.wav" 0.3 || note FAILED "startup sound"
export KORA_FPGA_SIM=$rig/root/FPGA/fpga-sim.regs
fpga=$build/sim/fpga/kora-fpga
if ! conf=$("$src/sim/alsa/korasim-card" "$rig/card" "$build/sim/alsa" 2>"$rig/card.err") ||
   ! KORA_ROOT=$rig/root "${emulator[@]}" "$fpga" init >/dev/null ||
   ! KORA_ROOT=$rig/root "${emulator[@]}" "$fpga" board 0 torso >/dev/null ||
   ! KORA_ROOT=$rig/root "${emulator[@]}" "$fpga" board 1 head >/dev/null; then
  cat "$rig/card.err"; note FAILED "rig for the engine run"
elif KORA_ROOT=$rig/root ALSA_CONFIG_PATH=$conf LD_LIBRARY_PATH=$libdir \
     timeout 60 "${emulator[@]}" "$work/board_main" engine -i 127.0.0.1 -simid 1 >"$rig/main.out" 2>&1; then
  note ok "board main brought the engine up"
else
  note FAILED "board main engine run exit status $?"
fi
grep -E '^(ok|FAILED): |^board main: ' "$rig/main.out" | sed 's/^/  /'
grep -q '^board main: 0 failure(s)$' "$rig/main.out" || { tail -n 40 "$rig/main.out"; note FAILED "engine checks"; }
# What the rig saw: the startup sound at the card, as two channels, and
# the audio power 0 then 15 in the register file.
if python3 - "$rig" <<'PY'
import sys
rig = sys.argv[1]
wav = open(rig + "/root/Sounds/Speech/3.wav", "rb").read()[44:]
want = b"".join(wav[i:i + 2] * 2 for i in range(0, len(wav), 2))
got = open(rig + "/card/capture.raw", "rb").read()
sys.exit(0 if want and got[:len(want)] == want and not got[len(want):].strip(b"\0") else 1)
PY
then note ok "startup sound at the card: the file's samples on two channels"
else note FAILED "startup sound at the card"
fi
audio=""
for hex in $(KORA_ROOT=$rig/root "${emulator[@]}" "$fpga" log 256 |
             sed -n 's/^#[0-9]* *write slot 0 audio_config .*-> 0x\([0-9a-fA-F]*\)$/\1/p'); do
  audio+="$((16#$hex)) "
done
if [ "$audio" = "0 15 " ]; then
  note ok "audio_config written 0, then 15"
else
  note FAILED "audio_config writes: '$audio', expected 0 then 15"
fi

# The installed program finds the installed library by itself.
out=$("${emulator[@]}" "$prefix/bin/voicetest" -v 2>&1)
if [ "$out" = "1.7.4" ]; then note ok "installed voicetest -v"; else note FAILED "installed voicetest -v said: $out"; fi
[ $fail -eq 0 ] && echo "install: ok"
exit $fail
