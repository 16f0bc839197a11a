// Core conversation: decoded payloads into arrays, value scaling, names,
// event records.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Firmware/FirmwareClientEngine/CoreConversation.h"

namespace {

// A host-order payload as a receive handler leaves it.
struct Payload {
    std::vector<uint8_t> bytes;
    // Appends four bytes in host order. The copy goes through memcpy because the vector holds
    // plain bytes.
    void word(int32_t v)
    {
        const size_t at = bytes.size();
        bytes.resize(at + 4);
        std::memcpy(bytes.data() + at, &v, 4);
    }
    // Keeps the bit pattern of the float, as entries with scale 0 carry it.
    void fword(float f)
    {
        int32_t v;
        std::memcpy(&v, &f, 4);
        word(v);
    }
    // The field takes 32 bytes whatever the text: "HW_RESET" is followed by 24 zeros. A text of 32
    // characters or more fills the field and leaves no NUL.
    void name(const char *s, size_t fill = 32)
    {
        const size_t at = bytes.size();
        bytes.resize(at + 32, 0);
        std::memcpy(bytes.data() + at, s, std::min(std::strlen(s), fill));
    }
    // Good until the next append, which can move the vector's storage.
    const void *data() const { return bytes.data(); }
};

// Ties an array to the scope of a test. The element size has to equal that of the type later given
// to at, which copies sizeof(T) bytes out of the element.
struct Array {
    explicit Array(int elementSize) { EXPECT_EQ(initZENTArray(&a, 4, 4, elementSize), 0); }
    ~Array() { deleteZENTArray(&a); }
    int size() { return getVArraySize(&a); }
    template <typename T> T at(int i)
    {
        T v;
        std::memcpy(&v, getFromVArray(&a, i), sizeof(T));
        return v;
    }
    ZENTArray a;
};

constexpr int32_t kKey = 7 << 16;

// The payload is the key, a reserved word, the entry count, and then an id, a scale and a value
// for each entry.
TEST(CoreConversation, UpdateScalesAndCopies)
{
    Payload p;
    p.word(kKey);
    p.word(0);
    p.word(2);
    p.word(3);  // scale 0: float bits travel as they are
    p.word(0);
    p.fword(3.5f);
    p.word(8);  // scale 10, integer 25
    p.word(10);
    p.word(25);
    Array out(sizeof(SimUpdateEntry));
    CoreconvUpdateOut o{0, 0, &out.a};
    ASSERT_EQ(coreconvUpdateSimulator(p.data(), &o), 0);
    EXPECT_EQ(o.simKey, kKey);
    EXPECT_EQ(o.updated, 1);
    ASSERT_EQ(out.size(), 2);
    auto e0 = out.at<SimUpdateEntry>(0), e1 = out.at<SimUpdateEntry>(1);
    EXPECT_EQ(e0.subId, 3);
    EXPECT_EQ(e0.scale, 0);
    EXPECT_EQ(e0.value.f, 3.5f);
    EXPECT_EQ(e1.subId, 8);
    // The scale has been used up: 25 / 10 is stored as the float 2.5, and the entry's scale is set
    // to 0 to mark a finished value.
    EXPECT_EQ(e1.scale, 0);
    EXPECT_EQ(e1.value.f, 2.5f);
}

TEST(CoreConversation, UpdateReservedWordAndMissingArray)
{
    Payload p;
    p.word(kKey);
    p.word(1);  // reserved must be 0
    p.word(1);
    p.word(1);
    p.word(0);
    p.fword(1.0f);
    Array out(sizeof(SimUpdateEntry));
    CoreconvUpdateOut o{0, 0, &out.a};
    // The reserved word is checked before anything is appended, so the array stays empty.
    EXPECT_EQ(coreconvUpdateSimulator(p.data(), &o), -1);
    EXPECT_EQ(out.size(), 0);

    // Without an array only the key is delivered.
    CoreconvUpdateOut keyOnly{0, 0, nullptr};
    // The same payload passes here although its reserved word is 1, because without an array
    // nothing after the key matters.
    EXPECT_EQ(coreconvUpdateSimulator(p.data(), &keyOnly), 0);
    EXPECT_EQ(keyOnly.simKey, kKey);
    CoreconvEntriesOut keyOnly2{0, nullptr};
    EXPECT_EQ(coreconvSubscribeSimulatorReply(p.data(), &keyOnly2), 0);
    EXPECT_EQ(keyOnly2.simKey, kKey);

    EXPECT_EQ(coreconvUpdateSimulator(nullptr, &o), -1);
    EXPECT_EQ(coreconvUpdateSimulator(p.data(), nullptr), -1);
    // An array whose elements are not update entries is refused.
    Array wrong(4);
    CoreconvUpdateOut w{0, 0, &wrong.a};
    EXPECT_EQ(coreconvUpdateSimulator(p.data(), &w), -1);
}

// Unlike updates, replies divide as integers: 25 with scale 10 gives 2.0 here and 2.5 there. A
// publish reply entry has the same layout as a subscribe reply entry, less the reserved word.
TEST(CoreConversation, ReplyValuesAreIntegerQuotients)
{
    Payload p;
    p.word(kKey);
    p.word(2);
    p.word(0x11);  // scale 10, integer 25 -> 2.0
    p.word(12000);
    p.word(0);
    p.word(10);
    p.word(25);
    p.name("HW_RESET");
    p.word(0x12);  // scale 0: float bits
    p.word(50000);
    p.word(9);
    p.word(0);
    p.fword(-0.75f);
    p.name("HW_PATSPEED");
    Array out(sizeof(SimSubscribeReplyEntry));
    CoreconvEntriesOut o{0, &out.a};
    ASSERT_EQ(coreconvSubscribeSimulatorReply(p.data(), &o), 0);
    EXPECT_EQ(o.simKey, kKey);
    ASSERT_EQ(out.size(), 2);
    auto e0 = out.at<SimSubscribeReplyEntry>(0), e1 = out.at<SimSubscribeReplyEntry>(1);
    EXPECT_EQ(e0.simTag, 0x11);
    EXPECT_EQ(e0.group, 12000);
    // Replies keep the scale in the entry, where an update would set it to 0.
    EXPECT_EQ(e0.scale, 10);
    EXPECT_EQ(e0.value.f, 2.0f);
    EXPECT_STREQ(e0.name, "HW_RESET");
    EXPECT_EQ(e1.reserved, 9);
    EXPECT_EQ(e1.value.f, -0.75f);
    EXPECT_STREQ(e1.name, "HW_PATSPEED");

    Payload q;
    q.word(kKey);
    q.word(1);
    q.word(0x33);
    q.word(100000);
    // -60 / 25 is -2.4, and integer division drops the fraction.
    q.word(25);  // scale 25, integer -60 -> -2.0 (truncated toward zero)
    q.word(-60);
    q.name("HW_SNDID_SPEECH");
    Array pout(sizeof(SimPublishReplyEntry));
    CoreconvEntriesOut po{0, &pout.a};
    ASSERT_EQ(coreconvPublishSimulatorReply(q.data(), &po), 0);
    ASSERT_EQ(pout.size(), 1);
    auto pe = pout.at<SimPublishReplyEntry>(0);
    EXPECT_EQ(pe.group, 100000);
    EXPECT_EQ(pe.scale, 25);
    EXPECT_EQ(pe.value.f, -2.0f);
    EXPECT_STREQ(pe.name, "HW_SNDID_SPEECH");
}

TEST(CoreConversation, ValueConversionsThatWouldTrapOrOverflow)
{
    SimValueWord w;
    // INT32_MIN / -1 is 2147483648, one more than an int32_t can hold. As an integer division it
    // traps on x86, so the quotient has to be formed in another way.
    w.i = INT32_MIN;
    EXPECT_EQ(coreconvReplyValue(-1, w), 2147483648.0f);  // no SIGFPE
    EXPECT_EQ(coreconvUpdateValue(-1, w), 2147483648.0f);
    w.i = 7;
    EXPECT_EQ(coreconvReplyValue(2, w), 3.0f);
    EXPECT_EQ(coreconvReplyValue(-2, w), -3.0f);
    EXPECT_EQ(coreconvUpdateValue(2, w), 3.5f);
    w.f = 1.5f;
    EXPECT_EQ(coreconvReplyValue(0, w), 1.5f);

    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Casting a float outside the int32_t range is undefined in C++, so such values are clamped
    // and NaN becomes 0. 2147483520 is the largest float below 2 to the power 31 and has to pass
    // unchanged; -2147483648 is itself in range.
    struct {
        float in;
        int32_t out;
    } sat[] = {{2.9f, 2},         {-2.9f, -2},        {0.0f, 0},          {nan, 0},
               {inf, INT32_MAX},  {-inf, INT32_MIN},  {3e9f, INT32_MAX},  {-3e9f, INT32_MIN},
               {2147483520.0f, 2147483520}, {-2147483648.0f, INT32_MIN}};
    for (const auto &c : sat)
        EXPECT_EQ(coreconvSaturatingFloatToInt32(c.in), c.out) << c.in;

    EXPECT_EQ(coreconvScaledValueWord(10, 2.5f).i, 25);
    // The product is -123.9, cut toward zero.
    EXPECT_EQ(coreconvScaledValueWord(100, -1.239f).i, -123);
    // The product is 1e12, far out of range, so it is clamped.
    EXPECT_EQ(coreconvScaledValueWord(1000000, 1e6f).i, INT32_MAX);
    EXPECT_EQ(coreconvScaledValueWord(10, nan).i, 0);
    EXPECT_EQ(coreconvScaledValueWord(0, 4.25f).f, 4.25f);
    // The product is a float product, as on the board: 10 x 0.7f is 7.
    EXPECT_EQ(coreconvScaledValueWord(10, 0.7f).i, 7);
}

// Subscriptions carry a tag, a group, a reserved word and a name; publications have no reserved
// word. The unsubscribe and unpublish payloads are plain lists of ids.
TEST(CoreConversation, SubscribePublishAndIdsInPayloadOrder)
{
    Payload p;
    p.word(kKey);
    p.word(2);
    p.word(1);
    p.word(50000);
    p.word(0);
    p.name("A");
    p.word(2);
    p.word(12000);
    p.word(5);
    p.name("B");
    Array out(sizeof(SimSubscriptionEntry));
    CoreconvEntriesOut o{0, &out.a};
    ASSERT_EQ(coreconvSubscribeSimulator(p.data(), &o), 0);
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out.at<SimSubscriptionEntry>(0).group, 50000);
    EXPECT_STREQ(out.at<SimSubscriptionEntry>(1).name, "B");
    EXPECT_EQ(out.at<SimSubscriptionEntry>(1).reserved, 5);

    Payload q;
    q.word(kKey);
    q.word(1);
    q.word(0x44);
    q.word(0);
    q.name("C");
    Array pout(sizeof(SimPublicationEntry));
    CoreconvEntriesOut po{0, &pout.a};
    ASSERT_EQ(coreconvPublishSimulator(q.data(), &po), 0);
    ASSERT_EQ(pout.size(), 1);
    EXPECT_EQ(pout.at<SimPublicationEntry>(0).simTag, 0x44);

    Payload ids;
    ids.word(kKey);
    ids.word(3);
    ids.word(4);
    ids.word(-1);
    ids.word(6);
    Array iout(4);
    CoreconvEntriesOut io{0, &iout.a};
    ASSERT_EQ(coreconvUnsubscribeSimulator(ids.data(), &io), 0);
    ASSERT_EQ(iout.size(), 3);
    // A negative id is copied like the others; it does not end the list.
    EXPECT_EQ(iout.at<int32_t>(1), -1);
    EXPECT_EQ(iout.at<int32_t>(2), 6);
    ASSERT_EQ(coreconvUnpublishSimulator(ids.data(), &io), 0);
    // The converters append and do not clear the array, so the second call brings the 3 ids to 6.
    EXPECT_EQ(iout.size(), 6);

    // A count of zero or less means no entries: the call succeeds and the array stays empty.
    for (int32_t count : {0, -5}) {
        Payload none;
        none.word(kKey);
        none.word(count);
        Array e(4);
        CoreconvEntriesOut eo{0, &e.a};
        EXPECT_EQ(coreconvUnpublishSimulator(none.data(), &eo), 0);
        EXPECT_EQ(e.size(), 0);
    }

    // An array without its append operation.
    Array broken(4);
    // The converter has to notice the missing function pointer and return -1 instead of calling
    // through it.
    broken.a.add = nullptr;
    CoreconvEntriesOut bo{0, &broken.a};
    EXPECT_EQ(coreconvUnsubscribeSimulator(ids.data(), &bo), -1);
}

TEST(CoreConversation, NamesWithoutNulAreCutAndTerminated)
{
    Payload p;
    p.word(kKey);
    p.word(1);
    p.word(1);
    p.word(0);
    p.word(0);
    // The text has 36 characters, so the field holds the first 32 with no NUL among them.
    p.name("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 32);  // fills all 32 bytes
    // These bytes read as "ZZZZ", so a copy that ran past the field would show up in the name.
    p.word(0x5A5A5A5A);  // bytes after the field must not be taken in
    Array out(sizeof(SimSubscriptionEntry));
    CoreconvEntriesOut o{0, &out.a};
    ASSERT_EQ(coreconvSubscribeSimulator(p.data(), &o), 0);
    const auto e = out.at<SimSubscriptionEntry>(0);
    // 26 letters and 5 digits make 31 characters; the 32nd byte, a '5' in the payload, gives way
    // to the NUL.
    EXPECT_EQ(std::string(e.name), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
    EXPECT_EQ(e.name[31], '\0');
}

TEST(CoreConversation, EventConvertersCopyExactlyTheirWords)
{
    using Conv = int (*)(const void *, void *);
    // Pairs each converter with the number of 32-bit words in its event record.
    struct {
        Conv fn;
        int words;
    } cases[] = {
        {coreconvEvtPacingSimulator, 4},          {coreconvEvtDefibSimulator, 3},
        {coreconvEvtNeedleDecompSimulator, 3},    {coreconvEvtMultilateralDetectSimulator, 4},
        {coreconvEvtGenericEventSimulator, 4},    {coreconvEvtChestTubeSimulator, 4},
        {coreconvEvtHemCtrlSimulator, 4},         {coreconvEvtCuffPressSimulator, 4},
        {coreconvEvtPulseDetectSimulator, 4},     {coreconvEvtUnilateralDetectSimulator, 3},
        {coreconvEvtChestCompSimulator, 3},       {coreconvEvtSpO2ProbeSimulator, 3},
        {coreconvEvtConnectSimulator, 3},         {coreconvEvtDefibCalibSimulator, 3},
        {coreconvEvtVentilateSimulator, 3},       {coreconvEvtIntubateSimulator, 3},
    };
    for (const auto &c : cases) {
        // Source and target are longer than the longest record, 4 words, and the target is filled
        // with -1. A word too many or too few therefore shows up in the loop below.
        const int32_t src[6] = {1, 2, 3, 4, 5, 6};
        int32_t dst[6] = {-1, -1, -1, -1, -1, -1};
        ASSERT_EQ(c.fn(src, dst), 0);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(dst[i], i < c.words ? src[i] : -1) << "word " << i << " of " << c.words;
        EXPECT_EQ(c.fn(nullptr, dst), -1);
        EXPECT_EQ(c.fn(src, nullptr), -1);
    }
    // These messages have no payload to convert, so null pointers are accepted, unlike in the
    // event converters above.
    EXPECT_EQ(coreconvConnectSimulator(nullptr, nullptr), 0);
    EXPECT_EQ(coreconvDisconnectSimulator(nullptr, nullptr), 0);
    EXPECT_EQ(coreconvPauseSimulator(nullptr, nullptr), 0);
}

}  // namespace
