#!/usr/bin/env bash
# Sound test on the simulated sound card: a generated demo sound played with
# voicetest (FLAG 1, so the mono sound goes out on two channels), then what
# reached the card. Expected: one sound played, exit status 0, the card set
# up for 16-bit stereo, every sample byte at the card in order (each mono
# sample twice), the "PCM" volume at 30 % of 0-127 (raw 38) and "LO DAC" on.
set -uo pipefail
top=${KORA_TOP:?}
build=${KORA_BUILD_DIR:?}
work=$(mktemp -d /tmp/kora-voice-XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 "$top/sim/alsa/kora-demo-wav" "$work/demo.wav" 1.5 || { echo "voice: FAILED: no demo sound"; exit 1; }
conf=$("$top/sim/alsa/korasim-card" "$work/card" "$build/sim/alsa") || { echo "voice: FAILED: no card"; exit 1; }
ALSA_CONFIG_PATH=$conf timeout 60 "$build/programs/voicetest" 1 "$work/demo.wav" >"$work/voicetest.out" 2>&1
status=$?

python3 - "$work" "$status" <<'PY'
import re, sys
work, status = sys.argv[1], int(sys.argv[2])

def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return b"" if "b" in mode else ""

wav = read(f"{work}/demo.wav", "rb")
samples = wav[44:]
expected = b"".join(samples[i:i + 2] * 2 for i in range(0, len(samples), 2))
got = read(f"{work}/card/capture.raw", "rb")
log = read(f"{work}/card/pcm.log").splitlines()
hw = [l for l in log if l.startswith("hw_params")]
writes = [l for l in log if re.match(r"write \d+ frames \d+$", l)]
mixer = {}
for l in read(f"{work}/card/mixer.state").splitlines():
    m = re.match(r"(PCM|LO DAC) (-?\d+) (-?\d+)$", l)
    if m:
        mixer[m.group(1)] = (m.group(2), m.group(3))
out = read(f"{work}/voicetest.out")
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

wrong = []
if status != 0:
    wrong.append(f"voicetest exit status {status}")
if len(played) != 1:
    wrong.append(f"{len(played)} sounds played, expected 1")
if not hw or "format=S16_LE" not in fmt or "channels=2" not in fmt:
    wrong.append("card not set up for 16-bit stereo")
if not samples or got != expected:
    wrong.append("card bytes differ from the expanded samples")
if vol != ("38", "38"):
    wrong.append(f"PCM volume {vol[0]}/{vol[1]}, expected 38/38")
if sw != ("1", "1"):
    wrong.append("LO DAC off")
if wrong:
    print("voice: FAILED: " + "; ".join(wrong))
    if status != 0:
        print(out[-2000:])
    sys.exit(1)
print("voice: ok")
PY
