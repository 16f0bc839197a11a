// Core conversation: decoded simulation payloads into application arrays.

#include "CoreConversation.h"

#include <cmath>
#include <cstring>

namespace {

// Turns simulation payloads that are already in host byte order into typed elements appended to a
// caller's array. A converter reads the key first, checks that the array takes elements of the
// right size, then walks the counted entries, rebuilding each one with a bounded name and, where
// the entry carries a value, with that value made a float. The helpers do no bounds check on the
// count, so the caller must have matched it to the bytes held. Nothing is shared between calls.
// Event records skip all this and are copied as a fixed number of words.
constexpr int kWord = 4;

// The index counts words, not bytes: word(p, 2) reads bytes 8 to 11. memcpy lets p have any
// alignment.
int32_t word(const uint8_t *p, int index)
{
    int32_t v;
    std::memcpy(&v, p + index * kWord, kWord);
    return v;
}

// Names from the wire may fill their field without a NUL: copy at most 31
// characters and clear the rest.
void copyName(char *dst, const char *src)
{
    // The scan stops at 31 even when src has no NUL, so byte 31 of dst is always cleared by the
    // memset below. A 5-character name gives 5 bytes copied and 27 zeroed.
    size_t n = 0;
    while (n < SIM_NAME_BYTES - 1 && src[n] != '\0')
        ++n;
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, SIM_NAME_BYTES - n);
}

// Step common to every message converter: key out, then the array checked.
// Returns 1 to go on appending, 0 when only the key was wanted, -1 failure.
int begin(const void *payload, int32_t *keyOut, ZENTArray *array, int elementBytes)
{
    *keyOut = word(static_cast<const uint8_t *>(payload), 0);
    if (!array)
        return 0;
    // The add call receives a bare pointer with no length, so this is the one place where a
    // mismatch between element record and array can be caught. The key has been delivered by now,
    // even when -1 is returned.
    if (!array->add || getVArrayElementSize(array) != elementBytes)
        return -1;
    return 1;
}

// Index -1 asks for the end of the array, and any non-zero result becomes -1.
int append(ZENTArray *array, const void *element) { return array->add(array, -1, element) == 0 ? 0 : -1; }

// The payload is key, count, then packed entries from byte 8, so with 44-byte entries the third
// starts at 8 + 2 * 44 = 96. A count of zero or less appends nothing and succeeds. When build
// fails, the elements already appended stay in the array.
template <typename Entry, typename Build>
int convertEntries(const void *payload, CoreconvEntriesOut *out, int elementBytes, Build build)
{
    if (!payload || !out)
        return -1;
    const int go = begin(payload, &out->simKey, out->array, elementBytes);
    if (go <= 0)
        return go;
    const uint8_t *p = static_cast<const uint8_t *>(payload);
    const int32_t count = word(p, 1);
    const uint8_t *e = p + 2 * kWord;
    for (int32_t i = 0; i < count; ++i, e += sizeof(Entry)) {
        Entry in;
        // Copied to a local because e need not be aligned for Entry.
        std::memcpy(&in, e, sizeof(in));
        if (build(in, out->array) != 0)
            return -1;
    }
    return 0;
}

// Here the entries are bare words after the key and count, so with a count of 2 the ids are words
// 2 and 3.
int convertIds(const void *payload, CoreconvEntriesOut *out)
{
    if (!payload || !out)
        return -1;
    const int go = begin(payload, &out->simKey, out->array, kWord);
    if (go <= 0)
        return go;
    const uint8_t *p = static_cast<const uint8_t *>(payload);
    const int32_t count = word(p, 1);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t id = word(p, 2 + i);
        if (append(out->array, &id) != 0)
            return -1;
    }
    return 0;
}

int copyWords(const void *src, void *dst, int words)
{
    if (!src || !dst)
        return -1;
    std::memcpy(dst, src, static_cast<size_t>(words) * kWord);
    return 0;
}

} // namespace

extern "C" {

// A cast of a float outside the int32 range is undefined in C++, so such values are settled before
// the cast. NaN must be tested first because it fails both comparisons.
int32_t coreconvSaturatingFloatToInt32(float value)
{
    if (std::isnan(value))
        return 0;
    // INT32_MAX has no exact float; it would round up to 2147483648. The largest float below that
    // limit is 2147483520, which casts without overflow.
    if (value >= 2147483648.0f)
        return INT32_MAX;
    if (value <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Scale 100 with 1.5 gives the integer 150, while scale 0 stores the bits of 1.5 itself. The
// receiver needs the same scale to know which member of the word to read.
SimValueWord coreconvScaledValueWord(int32_t scale, float value)
{
    SimValueWord w;
    if (scale == 0) {
        w.f = value;
        return w;
    }
    // The product is taken in float, as the board computes it.
    const float product = static_cast<float>(scale) * value;
    w.i = coreconvSaturatingFloatToInt32(product);
    return w;
}

float coreconvUpdateValue(int32_t scale, SimValueWord w)
{
    if (scale == 0)
        return w.f;
    // A double holds both int32 operands exactly, so rounding to float happens once, at the end:
    // 150 with scale 100 gives 1.5.
    return static_cast<float>(static_cast<double>(w.i) / static_cast<double>(scale));
}

// Unlike coreconvUpdateValue this drops the fraction: 150 with scale 100 gives 1.0, and -7 with
// scale 2 gives -3.0.
float coreconvReplyValue(int32_t scale, SimValueWord w)
{
    if (scale == 0)
        return w.f;
    // 64-bit: INT32_MIN / -1 does not fit 32 bits and would trap.
    const int64_t q = static_cast<int64_t>(w.i) / static_cast<int64_t>(scale);
    return static_cast<float>(q);
}

int coreconvSubscribeSimulator(const void *payload, CoreconvEntriesOut *out)
{
    return convertEntries<SimSubscriptionEntry>(
        payload, out, sizeof(SimSubscriptionEntry), [](const SimSubscriptionEntry &in, ZENTArray *a) {
            SimSubscriptionEntry el;
            el.simTag = in.simTag;
            el.group = in.group;
            el.reserved = in.reserved;
            copyName(el.name, in.name);
            return append(a, &el);
        });
}

int coreconvPublishSimulator(const void *payload, CoreconvEntriesOut *out)
{
    return convertEntries<SimPublicationEntry>(
        payload, out, sizeof(SimPublicationEntry), [](const SimPublicationEntry &in, ZENTArray *a) {
            SimPublicationEntry el;
            el.simTag = in.simTag;
            el.group = in.group;
            copyName(el.name, in.name);
            return append(a, &el);
        });
}

int coreconvUnsubscribeSimulator(const void *payload, CoreconvEntriesOut *out)
{
    return convertIds(payload, out);
}

int coreconvUnpublishSimulator(const void *payload, CoreconvEntriesOut *out)
{
    return convertIds(payload, out);
}

// This payload has three leading words, so entries start at byte 12. A null array returns 0 with
// only simKey written; updated is left alone.
int coreconvUpdateSimulator(const void *payload, CoreconvUpdateOut *out)
{
    if (!payload || !out)
        return -1;
    const int go = begin(payload, &out->simKey, out->array, sizeof(SimUpdateEntry));
    if (go <= 0)
        return go;
    const uint8_t *p = static_cast<const uint8_t *>(payload);
    // A non-zero second word refuses the whole message before updated is set or an element is
    // appended.
    if (word(p, 1) != 0)
        return -1;
    out->updated = 1;
    const int32_t count = word(p, 2);
    const uint8_t *e = p + 3 * kWord;
    for (int32_t i = 0; i < count; ++i, e += sizeof(SimUpdateEntry)) {
        SimUpdateEntry in;
        std::memcpy(&in, e, sizeof(in));
        SimUpdateEntry el;
        el.subId = in.subId;
        // The value is already a float, and scale 0 is the mark for that, so a later reader does
        // not divide again.
        el.scale = 0;
        el.value.f = coreconvUpdateValue(in.scale, in.value);
        if (append(out->array, &el) != 0)
            return -1;
    }
    return 0;
}

int coreconvSubscribeSimulatorReply(const void *payload, CoreconvEntriesOut *out)
{
    return convertEntries<SimSubscribeReplyEntry>(
        payload, out, sizeof(SimSubscribeReplyEntry), [](const SimSubscribeReplyEntry &in, ZENTArray *a) {
            SimSubscribeReplyEntry el;
            el.simTag = in.simTag;
            el.group = in.group;
            el.reserved = in.reserved;
            // The scale is passed on as received although value.f already holds the quotient.
            el.scale = in.scale;
            el.value.f = coreconvReplyValue(in.scale, in.value);
            copyName(el.name, in.name);
            return append(a, &el);
        });
}

int coreconvPublishSimulatorReply(const void *payload, CoreconvEntriesOut *out)
{
    return convertEntries<SimPublishReplyEntry>(
        payload, out, sizeof(SimPublishReplyEntry), [](const SimPublishReplyEntry &in, ZENTArray *a) {
            SimPublishReplyEntry el;
            el.simTag = in.simTag;
            el.group = in.group;
            el.scale = in.scale;
            el.value.f = coreconvReplyValue(in.scale, in.value);
            copyName(el.name, in.name);
            return append(a, &el);
        });
}

// These three succeed without reading or writing either argument, so null is accepted.
int coreconvConnectSimulator(const void *, void *) { return 0; }
int coreconvDisconnectSimulator(const void *, void *) { return 0; }
int coreconvPauseSimulator(const void *, void *) { return 0; }

// The word count fixes how much both buffers must hold: 4 words are 16 bytes, 3 are 12. The
// buffers must not overlap.
int coreconvEvtPacingSimulator(const void *s, void *d) { return copyWords(s, d, 4); }
int coreconvEvtDefibSimulator(const void *s, void *d) { return copyWords(s, d, 3); }
int coreconvEvtNeedleDecompSimulator(const void *s, void *d) { return copyWords(s, d, 3); }
int coreconvEvtMultilateralDetectSimulator(const void *s, void *d) { return copyWords(s, d, 4); }
int coreconvEvtGenericEventSimulator(const void *s, void *d) { return copyWords(s, d, 4); }
int coreconvEvtChestTubeSimulator(const void *s, void *d) { return copyWords(s, d, 4); }
int coreconvEvtHemCtrlSimulator(const void *s, void *d) { return copyWords(s, d, 4); }
int coreconvEvtCuffPressSimulator(const void *s, void *d) { return copyWords(s, d, 4); }
int coreconvEvtPulseDetectSimulator(const void *s, void *d) { return copyWords(s, d, 4); }
int coreconvEvtUnilateralDetectSimulator(const void *s, void *d) { return copyWords(s, d, 3); }
int coreconvEvtChestCompSimulator(const void *s, void *d) { return copyWords(s, d, 3); }
int coreconvEvtSpO2ProbeSimulator(const void *s, void *d) { return copyWords(s, d, 3); }
int coreconvEvtConnectSimulator(const void *s, void *d) { return copyWords(s, d, 3); }
int coreconvEvtDefibCalibSimulator(const void *s, void *d) { return copyWords(s, d, 3); }
int coreconvEvtVentilateSimulator(const void *s, void *d) { return copyWords(s, d, 3); }
int coreconvEvtIntubateSimulator(const void *s, void *d) { return copyWords(s, d, 3); }

} // extern "C"
