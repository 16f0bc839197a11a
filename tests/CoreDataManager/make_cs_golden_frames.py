#!/usr/bin/env python3
"""Writes cs_golden_frames.h: core service advertise messages as a peer
service sends them, built from the wire tables alone (command header,
sub-command header, payload words, daemon records, byte-string fields) with
Python's struct module. Run it again after changing a frame here:

    python3 make_cs_golden_frames.py > cs_golden_frames.h

With --corpus DIR it also writes each frame as a seed of the advertise fuzz
target: one file per frame, the mode byte followed by the frame.

Modes 0 and 3 are plain big-endian. For the 16-bit and 32-bit swapping
links (modes 1 and 2) the frame is the big-endian one with every 16-bit unit
swapped (mode 1) or every 32-bit unit reversed (mode 2), which the link's
transport undoes; byte strings are left as they are. Mode 4 keeps host
order, which is little-endian on the hosts these tests run on.
"""
import os
import struct
import sys

CS = 2
ADVERTISE = 2
NO_ID, NO_CMD = 127, 0x7FFF

XBAR = 0x00430000
KEY = 0x00070000

# code: (record bytes, converted words, [(text offset, text bytes)])
LISTS = {
    2: (132, 1, [(4, 128)]),
    3: (388, 1, [(4, 128), (132, 256)]),
    4: (388, 1, [(4, 128), (132, 256)]),
    5: (140, 3, [(12, 128)]),
    6: (264, 2, [(8, 256)]),
    7: (144, 4, [(16, 128)]),
}


def text(s, n):
    b = s.encode("ascii")
    assert len(b) < n
    return b + b"\0" * (n - len(b))


def word(w, order):
    return struct.pack(order + ("i" if w < 0x80000000 else "I"), w)


def words(order, *ws):
    return b"".join(word(w, order) for w in ws)


def frame(code, payload, order):
    """Headers in front of a payload; `order` is '>' or '<' (mode 4)."""
    total = 12 + len(payload)
    return (struct.pack(order + "BBHI", CS, ADVERTISE, NO_CMD, total)
            + struct.pack(order + "BBH", 0, NO_ID, code) + payload)


def swap16(b):
    return b"".join(b[i + 1:i + 2] + b[i:i + 1] for i in range(0, len(b), 2))


def swap32(b):
    return b"".join(b[i:i + 4][::-1] for i in range(0, len(b), 4))


def for_link(be_frame, strings, mode):
    """The big-endian frame as handed to a link of the given mode, with the
    byte strings (frame offset, length) restored to their own order."""
    if mode in (0, 3):
        return be_frame
    out = bytearray(swap16(be_frame) if mode == 1 else swap32(be_frame))
    for at, n in strings:
        out[at:at + n] = be_frame[at:at + n]
    return bytes(out)


def selfclaim(daemons, name, mode):
    order = "<" if mode == 4 else ">"
    nb = name.encode("ascii")
    padded = nb + b"\0" * (-len(nb) % 4)
    payload = words(order, XBAR, KEY, len(daemons))
    for d in daemons:
        payload += words(order, *d)
    at = 12 + len(payload)
    payload += padded
    f = frame(1, payload, order)
    return f if mode == 4 else for_link(f, [(at, len(padded))], mode)


def fields(code, rec):
    """Numeric words and byte strings of one record, in wire order."""
    if code == 2:
        return [rec[0]], [text(rec[1], 128)]
    if code in (3, 4):
        return [rec[0]], [text(rec[1], 128), text(rec[2], 256)]
    if code == 5:
        return list(rec[:3]), [text(rec[3], 128)]
    if code == 6:
        return [rec[0], -1], [text(rec[1], 256)]
    if code == 7:
        return list(rec[:4]), [text(rec[4], 128)]
    raise ValueError(code)


def adlist(code, records, mode):
    order = "<" if mode == 4 else ">"
    size, nwords, texts = LISTS[code]
    payload = words(order, XBAR, KEY, len(records))
    strings = []
    for rec in records:
        base = 12 + len(payload)
        ws, ss = fields(code, rec)
        assert len(ws) == nwords
        body = words(order, *ws) + b"".join(ss)
        assert len(body) == size
        strings += [(base + off, n) for off, n in texts]
        payload += body
    f = frame(code, payload, order)
    return f if mode == 4 else for_link(f, strings, mode)


frames = []


def add(ident, mode, code, data, note):
    frames.append((ident, mode, code, data, note))


SC_DAEMONS = [(0, 16, 0xE0000105, 15000), (1, 16, 0x7F000001, 15001)]
add("selfclaim", 2, 1, selfclaim(SC_DAEMONS, "abc", 2),
    "self-claim, mode 2 (its default): advertise and info desk daemons, name abc + NUL")
add("selfclaim_name4", 0, 1, selfclaim([], "abcd", 0), "self-claim, mode 0: no daemons, name abcd without NUL")
add("selfclaim_mode1", 1, 1, selfclaim([(2, 16, 0x0A000005, 55580)], "KoraBoard1", 1),
    "self-claim, mode 1: third daemon, name KoraBoard1 + 2 NULs")
add("selfclaim_mode4", 4, 1, selfclaim([(0, 16, 0xE0000105, 15000)], "hi", 4), "self-claim, mode 4 (host order)")

PATIENTS = [(KEY | 1, "Stan"), (KEY | 2, "Noelle")]
PROFILES = [(KEY | 3, "Adult male", "/profiles/adult.xml")]
FILES = [(KEY | 4, "Trauma", "/scenarios/trauma.scn")]
SIMULATORS = [(KEY | 1, 11, 12, "SimEngine"), (KEY | 2, 21, 22, "SimEngine2")]
SERVICES = [(KEY | 9, "WebService http")]
SCENARIOS = [(KEY | 1, KEY | 5, 52, 53, "Cardiac arrest"), (KEY | 2, KEY | 6, 62, 63, "Sepsis")]

add("patients", 0, 2, adlist(2, PATIENTS, 0), "patient list, 2 records")
add("patients_empty", 0, 2, adlist(2, [], 0), "patient list, no records")
add("profiles", 0, 3, adlist(3, PROFILES, 0), "patient profile list, 1 record")
add("files_mode3", 3, 4, adlist(4, FILES, 3), "scenario file list, 1 record, mode 3")
add("simulators", 0, 5, adlist(5, SIMULATORS, 0), "simulator list, 2 records: 304 bytes")
add("simulators_mode1", 1, 5, adlist(5, SIMULATORS, 1), "simulator list, 16-bit swapping link")
add("simulators_mode2", 2, 5, adlist(5, SIMULATORS, 2), "simulator list, 32-bit swapping link")
add("services", 0, 6, adlist(6, SERVICES, 0), "service list, 1 record")
add("scenarios", 0, 7, adlist(7, SCENARIOS, 0), "scenario list, 2 records")
add("scenarios_mode4", 4, 7, adlist(7, SCENARIOS, 4), "scenario list, mode 4 (host order)")
add("profiles_mode2", 2, 3, adlist(3, PROFILES, 2), "patient profile list, 32-bit swapping link")

assert len({f[0] for f in frames}) == len(frames)
sim = [f for f in frames if f[0] == "simulators"][0][3]
assert len(sim) == 304 and len(sim) - 12 == 292

if len(sys.argv) == 3 and sys.argv[1] == "--corpus":
    os.makedirs(sys.argv[2], exist_ok=True)
    for ident, mode, code, data, note in frames:
        with open(os.path.join(sys.argv[2], ident), "wb") as out:
            out.write(bytes([mode]) + data)
    sys.exit(0)

print("/* Generated by make_cs_golden_frames.py from the wire tables; do not edit. */")
print("#ifndef KORA_TESTS_CS_GOLDEN_FRAMES_H")
print("#define KORA_TESTS_CS_GOLDEN_FRAMES_H")
print()
print("#include <stddef.h>")
print()
print(f"#define CS_GOLDEN_XBAR 0x{XBAR:08X}")
print(f"#define CS_GOLDEN_KEY 0x{KEY:08X}")
print()
print("typedef struct CSGoldenFrame {")
print("    const char *name;")
print("    int mode;            /* byte-order mode of the link */")
print("    int code;            /* advertise command code */")
print("    size_t length;")
print("    const unsigned char *bytes;")
print("} CSGoldenFrame;")
print()
for ident, mode, code, data, note in frames:
    print(f"/* {note}: {len(data)} bytes */")
    print(f"static const unsigned char cs_golden_{ident}[{len(data)}] = {{")
    for i in range(0, len(data), 12):
        print("    " + ", ".join(f"0x{c:02X}" for c in data[i:i + 12]) + ",")
    print("};")
    print()
print("static const CSGoldenFrame cs_golden_frames[] = {")
for ident, mode, code, data, note in frames:
    print(f"    {{\"{ident}\", {mode}, {code}, sizeof(cs_golden_{ident}), cs_golden_{ident}}},")
print("};")
print()
print(f"#define CS_GOLDEN_FRAME_COUNT {len(frames)}")
print()
print("#endif")
