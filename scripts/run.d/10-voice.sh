#!/usr/bin/env bash
# Sound test on the simulated sound card: a generated demo sound played with
# voicetest (FLAG 1, so the mono sound goes out on two channels), then what
# reached the card.
set -uo pipefail
top=${KORA_TOP:?}
build=${KORA_BUILD_DIR:?}
work=$(mktemp -d /tmp/kora-voice-XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 "$top/sim/alsa/kora-demo-wav" "$work/demo.wav" 1.5
conf=$("$top/sim/alsa/korasim-card" "$work/card" "$build/sim/alsa")
ALSA_CONFIG_PATH=$conf "$build/programs/voicetest" 1 "$work/demo.wav" >"$work/voicetest.out" 2>&1
status=$?

python3 - "$work" "$status" <<'PY'
import re, struct, sys
work, status = sys.argv[1], int(sys.argv[2])
wav = open(f"{work}/demo.wav", "rb").read()
samples = wav[44:]
expected = b"".join(samples[i:i + 2] * 2 for i in range(0, len(samples), 2))
try:
    got = open(f"{work}/card/capture.raw", "rb").read()
except OSError:
    got = b""
log = open(f"{work}/card/pcm.log").read().splitlines()
hw = [l for l in log if l.startswith("hw_params")]
writes = [l for l in log if re.match(r"write \d+ frames \d+$", l)]
mixer = {}
for l in open(f"{work}/card/mixer.state").read().splitlines():
    m = re.match(r"(PCM|LO DAC) (-?\d+) (-?\d+)$", l)
    if m:
        mixer[m.group(1)] = (m.group(2), m.group(3))
out = open(f"{work}/voicetest.out").read()
played = [l for l in out.splitlines() if l.startswith("Play sound")]
print(f"voicetest 1 demo.wav: exit status {status}; {len(played)} sound played")
print(f"demo.wav: mono, 16 bits, 22050 Hz, {len(samples)} sample bytes")
fmt = hw[0].split(" ", 1)[1] if hw else "no set-up seen"
print(f"card set-up: {fmt}")
print(f"card received: {len(got)} bytes in {len(writes)} writes; "
      f"{'equal to' if got == expected else 'DIFFERENT from'} the samples expanded to two channels")
vol = mixer.get("PCM", ("?", "?"))
sw = mixer.get("LO DAC", ("?", "?"))
print(f"mixer: PCM raw {vol[0]}/{vol[1]} of 0-127 (30 %), "
      f"LO DAC {'on' if sw == ('1', '1') else 'off'}")
PY
exit 0
