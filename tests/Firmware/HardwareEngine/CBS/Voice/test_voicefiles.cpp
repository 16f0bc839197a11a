// WAV loader, sound file names, speech sounds on demand and the preloaded
// table, on small files written by the tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Firmware/HardwareEngine/CBS/Voice/VoiceFiles.h"
#include "sim/alsa/SimSoundCard.h"

using kora_test::Wav;

namespace {

// Owns one folder for the length of a test. The destructor removes the whole tree, so the files go
// away even when an ASSERT leaves the test early.
class TempDir {
public:
    TempDir() : path(kora_test::makeTempDir("wav")) {}
    ~TempDir() { kora_test::removeTree(path); }
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

// Keeps the return code next to the record, because the two are independent: a load can return -1
// and still leave samples attached. The test that receives it has to release the record.
struct Loaded {
    int result;
    SoundBuffer rec;
};

Loaded load(const std::string &path, uint8_t expand = 1)
{
    // The order is init, flag, load: the loader needs an initialised record, and it reads
    // expandMono while loading to decide whether a mono file becomes stereo.
    Loaded l;
    VOICEFILES_InitSoundBuffer(&l.rec);
    l.rec.expandMono = expand;
    l.result = VOICEFILES_LoadSound(&l.rec, path.c_str());
    return l;
}

Wav mono(int bits, size_t bytes)
{
    // The byte count is not rounded to whole samples, so mono(16, 2049) yields 1024 samples and
    // one stray byte. Both arguments go into the second pattern argument, which varies the
    // contents from case to case.
    Wav w;
    w.channels = 1;
    w.bits = static_cast<int16_t>(bits);
    w.samples = kora_test::pattern(bytes, static_cast<unsigned>(bits + bytes));
    return w;
}

struct RefusedCase {
    const char *name;
    Wav wav;
};

// Builds headers that differ from a loadable one in a single respect, or in two where the size and
// the samples belong together. A refusal can then be put down to the rule named by the case.
std::vector<RefusedCase> refusedCases()
{
    std::vector<RefusedCase> c;
    Wav base;
    base.samples = kora_test::pattern(64);
    // Works on a copy of base, so a change made for one case does not carry over into the next.
    auto with = [&](const char *name, auto change) {
        Wav w = base;
        change(w);
        c.push_back({name, w});
    };
    with("other chunk tag", [](Wav &w) { w.tag = "RIFS"; });
    with("other form", [](Wav &w) { w.form = "AVI "; });
    with("no fmt chunk first", [](Wav &w) { w.fmtId = "LIST"; });
    with("fmt size 20", [](Wav &w) { w.fmtSize = 20; });
    with("fmt size 35", [](Wav &w) { w.fmtSize = 35; });
    with("fmt size 14", [](Wav &w) { w.fmtSize = 14; });
    with("negative fmt size", [](Wav &w) { w.fmtSize = -16; });
    with("huge fmt size", [](Wav &w) { w.fmtSize = 0x7ffffff0; });
    with("not PCM", [](Wav &w) { w.audioFormat = 3; });
    with("three channels", [](Wav &w) { w.channels = 3; });
    with("24 bits", [](Wav &w) { w.bits = 24; });
    // The base is 16-bit stereo, for which the matching block align is 2 * 16 / 8 = 4; 2
    // contradicts the other two fields.
    with("block align wrong", [](Wav &w) { w.blockAlign = 2; });
    with("LIST before data", [](Wav &w) {
        // The chunk itself is well formed: a 4-byte little-endian size of 4, then "INFO". The
        // explicit length 4 is needed because a plain C string would stop at the first NUL. The
        // case shows that the data chunk has to follow fmt directly.
        w.between = std::string("LIST") + std::string("\x04\0\0\0", 4) + "INFO";
    });
    with("no data chunk", [](Wav &w) { w.dataId = "fact"; });
    with("empty data", [](Wav &w) { w.dataSize = 0; w.samples.clear(); });
    // Read as a signed 32-bit number this is -2147483648. The literal is long long because the
    // value does not fit a positive int.
    with("negative data size", [](Wav &w) { w.dataSize = 0x80000000LL; });
    // The header is complete but no byte follows it. This is the limit of the tolerance for short
    // files: some samples have to be present before the rest may be filled with silence.
    with("no sample after the header", [](Wav &w) { w.dataSize = 64; w.samples.clear(); });
    with("no sample, huge size", [](Wav &w) { w.dataSize = 0x7fffffff; w.samples.clear(); });
    return c;
}

} // namespace

// A refused file leaves no samples behind, and releasing such a record with a null data pointer
// has to work too. Each case overwrites the same bad.wav.
TEST(VoiceFilesLoad, RefusesBadHeaders)
{
    TempDir t;
    for (auto &c : refusedCases()) {
        SCOPED_TRACE(c.name);
        std::string path = t.file("bad.wav");
        c.wav.write(path);
        Loaded l = load(path);
        EXPECT_EQ(l.result, -1);
        EXPECT_EQ(l.rec.data, nullptr);
        VOICEFILES_ReleaseSoundBuffer(&l.rec);
    }
}

// Pins the order of the loader's checks through the fields it had already filled in. A field that
// was not reached still holds -1, the value of a fresh record.
TEST(VoiceFilesLoad, RefusalKeepsTheFieldsSetBeforeTheFailingRule)
{
    struct Case {
        const char *name;
        Wav wav;
        // These columns stand in the order in which the loader sets them, so in each row the -1
        // values form the tail. With 24 bits, for example, the channels are already 2 while the
        // bits are still -1.
        int32_t bigEndian, containerFormat, audioFormat, channels, bits;
    };
    Wav base;
    base.samples = kora_test::pattern(64);
    auto with = [&](auto change) {
        Wav w = base;
        change(w);
        return w;
    };
    // The first two rows use RIFX so that a recorded tag would show as 1. A fmt size of 36 leaves
    // bigEndian at -1, so it is refused before the tag is noted; a size of 20 gives 1 and 0, so it
    // is refused only after tag and form are accepted.
    const Case cases[] = {
        {"fmt size 36", with([](Wav &w) { w.tag = "RIFX"; w.fmtSize = 36; }), -1, -1, -1, -1, -1},
        {"fmt size 20", with([](Wav &w) { w.tag = "RIFX"; w.fmtSize = 20; }), 1, 0, -1, -1, -1},
        {"fmt size 0", with([](Wav &w) { w.fmtSize = 0; }), 0, 0, -1, -1, -1},
        {"not WAVE", with([](Wav &w) { w.form = "AVI "; }), 0, -1, -1, -1, -1},
        {"three channels", with([](Wav &w) { w.channels = 3; }), 0, 0, 0, -1, -1},
        {"24 bits", with([](Wav &w) { w.bits = 24; }), 0, 0, 0, 2, -1},
        {"no data chunk", with([](Wav &w) { w.dataId = "fact"; }), 0, 0, 0, 2, 16},
    };
    TempDir t;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.wav.write(t.file("bad.wav"));
        Loaded l = load(t.file("bad.wav"));
        EXPECT_EQ(l.result, -1);
        EXPECT_EQ(l.rec.data, nullptr);
        EXPECT_EQ(l.rec.bigEndian, c.bigEndian);
        EXPECT_EQ(l.rec.containerFormat, c.containerFormat);
        EXPECT_EQ(l.rec.audioFormat, c.audioFormat);
        EXPECT_EQ(l.rec.channels, c.channels);
        EXPECT_EQ(l.rec.bitsPerSample, c.bits);
    }
}

TEST(VoiceFilesLoad, RefusesMissingAndTruncatedFiles)
{
    TempDir t;
    EXPECT_EQ(load(t.file("missing.wav")).result, -1);
    std::string good = Wav{}.bytes();
    // The cuts sit on the edges of the header: nothing at all, inside the 4-byte tag, one byte
    // before the end of the fmt size field (12 + 4 + 4 = 20), exactly behind that field, and one
    // byte short of the usual 44-byte header.
    for (size_t cut : {size_t(0), size_t(3), size_t(19), size_t(20), size_t(43)}) {
        SCOPED_TRACE(cut);
        kora_test::writeFile(t.file("cut.wav"), good.substr(0, cut));
        Loaded l = load(t.file("cut.wav"));
        EXPECT_EQ(l.result, -1);
        EXPECT_EQ(l.rec.data, nullptr);
    }
    SoundBuffer rec;
    VOICEFILES_InitSoundBuffer(&rec);
    // A null record or a null path is an ordinary failure with -1. The file "x" does not exist,
    // and it does not matter, since there is no record to fill.
    EXPECT_EQ(VOICEFILES_LoadSound(nullptr, t.file("x").c_str()), -1);
    EXPECT_EQ(VOICEFILES_LoadSound(&rec, nullptr), -1);
}

// Anything but a regular file is refused before a byte of it is read, and
// without waiting: a FIFO without a writer would hold open() for ever, one
// whose writer stays silent the first read.
TEST(VoiceFilesLoad, RefusesNonFilesWithoutWaiting)
{
    TempDir t;
    const std::string good = Wav{}.bytes();
    struct Case {
        const char *name;
        std::string path;
        bool fifo;
        bool writer;    // FIFO: a writer holds it open
        bool wholeSound; // ... and has written a whole sound into it
    } const cases[] = {
        {"folder", t.path, false, false, false},
        {"character device", "/dev/zero", false, false, false},
        {"FIFO without a writer", t.file("none.wav"), true, false, false},
        {"FIFO with a silent writer", t.file("silent.wav"), true, true, false},
        {"FIFO holding a whole sound", t.file("full.wav"), true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Stays -1 for the cases without a writer, and the close further down depends on that.
        int writer = -1;
        if (c.fifo) {
            ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0);
            if (c.writer) {
                // Read-write never waits for the other end: this is the writer.
                writer = open(c.path.c_str(), O_RDWR);
                ASSERT_GE(writer, 0);
                if (c.wholeSound) { // fits the pipe: the write does not wait
                    ASSERT_EQ(write(writer, good.data(), good.size()), static_cast<ssize_t>(good.size()));
                }
            }
        }
        // The load runs on its own thread, so a loader that blocks shows up as a timeout after 5
        // seconds instead of hanging the whole test run.
        auto loading = std::async(std::launch::async, [&] { return load(c.path); });
        bool done = loading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(done) << "the load is still waiting on the FIFO";
        if (!done && c.fifo) {
            // Set the loader free: a writer that comes and goes, then the end.
            int w = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
            // A non-blocking open for writing fails when nobody has the FIFO open for reading, so
            // there may be no descriptor to close.
            if (w >= 0)
                close(w);
        }
        // This has to come before get(): as long as a writer holds the FIFO open, a blocked reader
        // sees no end of file, and get() would wait for it without limit.
        if (writer >= 0)
            close(writer);
        Loaded l = loading.get();
        EXPECT_EQ(l.result, -1);
        EXPECT_EQ(l.rec.data, nullptr);
        VOICEFILES_ReleaseSoundBuffer(&l.rec);
    }
}

// A file that ends before its declared data size loads; the missing part is
// silence (0 for 16 bits, 0x80 for unsigned 8 bits), and there is never
// more silence than samples in the file, whatever the header claims.
TEST(VoiceFilesLoad, ShortFileLoadsWithBoundedSilence)
{
    // The size kept is the smaller of the declared size and twice the bytes present, and expansion
    // then doubles it. 64 bytes present with 0x7fffffff declared gives 128; 100 bytes of 8-bit
    // mono with 1000 declared gives 200, then 400 when expanded.
    struct Case {
        const char *name;
        int channels, bits;
        size_t present;
        int64_t declared;
        uint8_t expand;
        // For an expanded file this is twice the last block of real samples, without the silence:
        // 64 bytes present give 128, although the record ends up with 256 bytes.
        int result;
        int32_t size;
    } const cases[] = {
        {"one byte short", 2, 16, 64, 65, 1, 0, 65},
        {"half missing", 2, 16, 64, 128, 1, 0, 128},
        {"header claims 2 GB", 2, 16, 64, 0x7fffffff, 1, 0, 128},
        {"mono claims 1 GB, expanded", 1, 16, 64, 0x40000001, 1, 128, 256},
        {"8 bits, short", 1, 8, 100, 150, 0, 0, 150},
        {"8 bits, expanded", 1, 8, 100, 1000, 1, 200, 400},
        {"past the first read piece", 2, 16, 300000, 400000, 1, 0, 400000},
    };
    TempDir t;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Wav w;
        w.channels = static_cast<int16_t>(c.channels);
        w.bits = static_cast<int16_t>(c.bits);
        w.samples = kora_test::pattern(c.present, static_cast<unsigned>(c.present));
        w.dataSize = c.declared;
        w.write(t.file("short.wav"));
        Loaded l = load(t.file("short.wav"), c.expand);
        EXPECT_EQ(l.result, c.result);
        // An ASSERT, because the string below reads l.rec.size bytes from the record and the
        // substr() calls rely on that length.
        ASSERT_EQ(l.rec.size, c.size);
        ASSERT_NE(l.rec.data, nullptr);
        // Mirrors the loader's rule: a mono file with the flag at exactly 1 is doubled. The real
        // samples then fill the first 2 * present bytes and the silence starts behind them.
        const bool expanded = c.channels == 1 && c.expand == 1;
        std::string samples = expanded ? kora_test::duplicated(w.samples, c.bits / 8) : w.samples;
        std::string got(reinterpret_cast<char *>(l.rec.data), static_cast<size_t>(l.rec.size));
        EXPECT_EQ(got.substr(0, samples.size()), samples);
        EXPECT_EQ(got.substr(samples.size()),
                  std::string(got.size() - samples.size(), c.bits == 8 ? '\x80' : '\0'));
        VOICEFILES_ReleaseSoundBuffer(&l.rec);
    }
}

// The plain path: nothing needs converting, so the result is 0 and the bytes arrive unchanged. The
// end of the test fixes the state after a release, which is that of a fresh record.
TEST(VoiceFilesLoad, StereoSixteenBitLoadsAsIs)
{
    TempDir t;
    Wav w;
    w.rate = 44100;
    w.samples = kora_test::pattern(4000);
    w.write(t.file("s.wav"));
    Loaded l = load(t.file("s.wav"));
    ASSERT_EQ(l.result, 0);
    EXPECT_EQ(l.rec.size, 4000);
    EXPECT_EQ(l.rec.channels, 2);
    EXPECT_EQ(l.rec.bitsPerSample, 16);
    EXPECT_EQ(l.rec.sampleRate, 44100);
    EXPECT_EQ(l.rec.bigEndian, 0);
    EXPECT_EQ(l.rec.containerFormat, 0);
    EXPECT_EQ(l.rec.audioFormat, 0);
    ASSERT_NE(l.rec.data, nullptr);
    // The comparison copies the bytes out, so it has to run before the release below clears the
    // data pointer.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(l.rec.data), 4000), w.samples);
    VOICEFILES_ReleaseSoundBuffer(&l.rec);
    EXPECT_EQ(l.rec.data, nullptr);
    EXPECT_EQ(l.rec.size, 0);
    EXPECT_EQ(l.rec.channels, -1);
    // Unlike the format fields, the flag does not go back to -1 but to 1, so a reused record
    // expands mono files unless its user says otherwise.
    EXPECT_EQ(l.rec.expandMono, 1);
}

TEST(VoiceFilesLoad, HeaderVariantsThatLoad)
{
    TempDir t;
    Wav ext;
    // 18 is the 16-byte PCM format plus a 2-byte extension field. The loader has to step over
    // those two bytes, or it would look for the data chunk in the wrong place.
    ext.fmtSize = 18;
    ext.samples = kora_test::pattern(100);
    ext.write(t.file("ext.wav"));
    Loaded a = load(t.file("ext.wav"));
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.rec.size, 100);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a.rec.data), 100), ext.samples);
    VOICEFILES_ReleaseSoundBuffer(&a.rec);

    Wav rifx;
    rifx.tag = "RIFX";
    rifx.samples = kora_test::pattern(40);
    rifx.write(t.file("rifx.wav"));
    Loaded b = load(t.file("rifx.wav"));
    EXPECT_EQ(b.result, 0);
    // The flag is what the audio output later uses to choose a big-endian format for 16-bit
    // samples.
    EXPECT_EQ(b.rec.bigEndian, 1);
    VOICEFILES_ReleaseSoundBuffer(&b.rec);

    // Bytes after the data chunk are not samples.
    Wav tail;
    tail.samples = kora_test::pattern(40);
    std::string bytes = tail.bytes() + "LIST\x10\0\0\0trailing-chunk!!";
    kora_test::writeFile(t.file("tail.wav"), bytes);
    Loaded c = load(t.file("tail.wav"));
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.rec.size, 40);
    VOICEFILES_ReleaseSoundBuffer(&c.rec);
}

// Expansion writes every mono sample twice, so the size doubles and the record says 2 channels. It
// works through the file in blocks of 1024 bytes, and a block may not end in the middle of a
// sample.
TEST(VoiceFilesLoad, MonoExpansion)
{
    struct Case {
        int bits;
        size_t bytes;
        uint8_t flag;
        // Twice the size of the last block, not of the whole sound; 0 when nothing is expanded.
        // 2050 bytes split into 1024, 1024 and 2, so the result is 4. Exactly 2048 bytes end on a
        // full block and give 2 * 1024 = 2048. Callers may therefore test only for a negative
        // value.
        int result;
        int32_t size;
        int32_t channels;
    };
    const Case cases[] = {
        {8, 3, 1, 6, 6, 2},          // a b c -> a a b b c c
        {8, 3000, 1, 2 * 952, 6000, 2}, // blocks 1024, 1024, 952
        {8, 3000, 0, 0, 3000, 1},
        {8, 3000, 2, 0, 3000, 1},    // only 1 expands
        {16, 2050, 1, 4, 4100, 2},   // last block of 2 bytes
        {16, 2048, 1, 2048, 4096, 2},
        {16, 2050, 0, 0, 2050, 1},
    };
    TempDir t;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits " << c.bytes << " bytes flag "
                                        << int(c.flag));
        Wav w = mono(c.bits, c.bytes);
        w.write(t.file("m.wav"));
        Loaded l = load(t.file("m.wav"), c.flag);
        EXPECT_EQ(l.result, c.result);
        EXPECT_EQ(l.rec.size, c.size);
        EXPECT_EQ(l.rec.channels, c.channels);
        ASSERT_NE(l.rec.data, nullptr);
        // Built with an explicit length, since samples may contain NUL bytes. For 16 bits the
        // comparison doubles pairs of bytes, so doubling single bytes would fail here.
        std::string got(reinterpret_cast<char *>(l.rec.data), static_cast<size_t>(l.rec.size));
        if (c.channels == 2)
            EXPECT_EQ(got, kora_test::duplicated(w.samples, c.bits / 8));
        else
            EXPECT_EQ(got, w.samples);
        VOICEFILES_ReleaseSoundBuffer(&l.rec);
    }
}

// The one kind of failure in these tests that leaves memory attached. Code that calls the loader
// has to release the record after a -1 as well, not just after a success.
TEST(VoiceFilesLoad, HalfSampleAtTheEndFailsWithSamplesAttached)
{
    TempDir t;
    Wav w = mono(16, 2049);
    w.write(t.file("odd.wav"));
    Loaded l = load(t.file("odd.wav"));
    EXPECT_EQ(l.result, -1);
    // The room is set aside before the expansion runs: 2 * 2049 = 4098 bytes, although the odd
    // last byte cannot be expanded.
    EXPECT_EQ(l.rec.size, 4098);
    ASSERT_NE(l.rec.data, nullptr);
    // The two whole blocks are expanded; the unexpandable byte stays silent.
    std::string got(reinterpret_cast<char *>(l.rec.data), 4098);
    EXPECT_EQ(got.substr(0, 4096), kora_test::duplicated(w.samples.substr(0, 2048), 2));
    EXPECT_EQ(got.substr(4096), std::string(2, '\0'));
    VOICEFILES_ReleaseSoundBuffer(&l.rec);

    // Widths other than 8 and 16 bits cannot be expanded at all.
    Wav four = mono(4, 10);
    // With whole-number division 1 * 4 / 8 is 0, so this is the block align that agrees with the
    // header. It lets the file through the header checks and on to the expansion, where the width
    // is refused.
    four.blockAlign = 0;
    four.write(t.file("four.wav"));
    Loaded f = load(t.file("four.wav"));
    EXPECT_EQ(f.result, -1);
    ASSERT_NE(f.rec.data, nullptr);
    // 10 bytes of file give 20 bytes of room, all still zero because no block was expanded.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f.rec.data), 20), std::string(20, '\0'));
    VOICEFILES_ReleaseSoundBuffer(&f.rec);
}

// The type picks the folder and the id becomes the file name in decimal. For speech the id also
// matters for the folder: 8999 is the last one under /Sounds/Speech, and 9000 the first one under
// the vocalizations folder.
TEST(VoiceFilesNames, FolderIdAndExtension)
{
    char buf[VOICEFILES_NAME_MAX];
    ASSERT_EQ(VOICEFILES_GetSoundFileName(buf, SOUND_TYPE_THROAT, 7), 0);
    EXPECT_STREQ(buf, "/Sounds/Throat/7.wav");
    ASSERT_EQ(VOICEFILES_GetSoundFileName(buf, SOUND_TYPE_SPEECH, 8999), 0);
    EXPECT_STREQ(buf, "/Sounds/Speech/8999.wav");
    ASSERT_EQ(VOICEFILES_GetSoundFileName(buf, SOUND_TYPE_SPEECH, 9000), 0);
    EXPECT_STREQ(buf, "/var/www/html/lyra/vocalizations/9000.wav");
    ASSERT_EQ(VOICEFILES_GetSoundFileName(buf, SOUND_TYPE_UA, 5), 0);
    EXPECT_STREQ(buf, "/Sounds/UA/5.wav");
    ASSERT_EQ(VOICEFILES_GetSoundFileName(buf, SOUND_TYPE_TEETH, 1), 0);
    EXPECT_STREQ(buf, "/Sounds/Teeth/1.wav");
    // The largest int, with ten digits in the longer of the speech folders, has to fit into
    // VOICEFILES_NAME_MAX characters.
    ASSERT_EQ(VOICEFILES_GetSoundFileName(buf, SOUND_TYPE_SPEECH, 2147483647), 0);
    EXPECT_STREQ(buf, "/var/www/html/lyra/vocalizations/2147483647.wav");

    // A marker in the buffer shows that a refused call writes nothing into it. Refused are ids
    // below 1 and types outside 0 to 3.
    std::strcpy(buf, "untouched");
    EXPECT_EQ(VOICEFILES_GetSoundFileName(buf, SOUND_TYPE_UA, 0), -1);
    EXPECT_EQ(VOICEFILES_GetSoundFileName(buf, SOUND_TYPE_UA, -3), -1);
    EXPECT_EQ(VOICEFILES_GetSoundFileName(buf, 4, 1), -1);
    EXPECT_EQ(VOICEFILES_GetSoundFileName(buf, -1, 1), -1);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(VOICEFILES_GetSoundFileName(nullptr, SOUND_TYPE_UA, 1), -1);
}

// The board tree under KORA_ROOT: a few sounds in their folders.
class VoiceFilesBoard : public testing::Test {
protected:
    void SetUp() override
    {
        root = kora_test::makeTempDir("root");
        // Set before a test asks for a sound, so that the board's absolute paths are looked up
        // below the temporary folder and not on the real machine.
        setenv("KORA_ROOT", root.c_str(), 1);
        // mkdir() creates one level at a time, so each parent stands before its children in this
        // list.
        for (const char *d : {"/Sounds", "/Sounds/Throat", "/Sounds/Speech", "/Sounds/UA",
                              "/Sounds/Teeth", "/var", "/var/www", "/var/www/html",
                              "/var/www/html/lyra", "/var/www/html/lyra/vocalizations"})
            mkdir((root + d).c_str(), 0755);
    }
    void TearDown() override
    {
        // Without this, later tests in the same process would keep looking in a folder that has
        // been removed.
        unsetenv("KORA_ROOT");
        kora_test::removeTree(root);
    }
    // Writes a sound at a board path and returns what was written for comparison. Path length and
    // size go into the pattern, so that a mix-up of two files is likely to show.
    Wav put(const std::string &boardPath, size_t bytes, int channels = 2)
    {
        Wav w;
        w.channels = static_cast<int16_t>(channels);
        w.samples = kora_test::pattern(bytes, static_cast<unsigned>(boardPath.size() + bytes));
        w.write(root + boardPath);
        return w;
    }
    std::string root;
};

// Speech sounds are loaded at each request and handed back through VOICEFILES_ReleaseSound(), in
// contrast to the other types, which come from the preloaded table.
TEST_F(VoiceFilesBoard, SpeechSoundsComeFromTheirFolderAndBelongToTheCaller)
{
    Wav a = put("/Sounds/Speech/8999.wav", 64);
    Wav b = put("/var/www/html/lyra/vocalizations/9000.wav", 96);
    SoundBuffer *s = VOICEFILES_GetSound(SOUND_TYPE_SPEECH, 8999);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, SOUND_TYPE_SPEECH);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s->data), 64), a.samples);
    EXPECT_EQ(VOICEFILES_ReleaseSound(s), 0);
    SoundBuffer *v = VOICEFILES_GetSound(SOUND_TYPE_SPEECH, 9000);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->size, 96);
    EXPECT_EQ(VOICEFILES_ReleaseSound(v), 0);

    EXPECT_EQ(VOICEFILES_GetSound(SOUND_TYPE_SPEECH, 9001), nullptr); // missing
    EXPECT_EQ(VOICEFILES_GetSound(SOUND_TYPE_SPEECH, 0), nullptr);
    // A speech file refused half way does not leak its samples.
    Wav odd = mono(16, 2049);
    odd.write(root + "/Sounds/Speech/5.wav");
    // The load fails with 4098 bytes attached, as in HalfSampleAtTheEndFailsWithSamplesAttached.
    // The caller gets a null pointer and could not release them, so GetSound has to.
    EXPECT_EQ(VOICEFILES_GetSound(SOUND_TYPE_SPEECH, 5), nullptr);
}

// The table has a fixed layout: UA 1 to 5 at indexes 0 to 4, the single Teeth sound at 5, and
// Throat n at 5 + n, so Throat 7 is entry 12 and Throat 12 is entry 17.
TEST_F(VoiceFilesBoard, PreloadedTable)
{
    Wav ua2 = put("/Sounds/UA/2.wav", 40);
    Wav teeth = put("/Sounds/Teeth/1.wav", 24);
    Wav throat7 = put("/Sounds/Throat/7.wav", 32, 1);
    Wav throat12 = put("/Sounds/Throat/12.wav", 16);
    // The return value counts the files that loaded. Throat 7 is mono and its load returns a
    // positive number instead of 0, and it still has to be counted.
    EXPECT_EQ(VOICEFILES_PreloadSounds(), 4);

    // Type and flag have to be right in every entry, including those whose file is missing.
    for (int i = 0; i < VOICEFILES_TABLE_SIZE; i++) {
        int type = i < 5 ? SOUND_TYPE_UA : i == 5 ? SOUND_TYPE_TEETH : SOUND_TYPE_THROAT;
        EXPECT_EQ(GLOBAL_VOICEFILES_sounds[i].type, type) << i;
        EXPECT_EQ(GLOBAL_VOICEFILES_sounds[i].expandMono, 1) << i;
    }
    SoundBuffer *u = VOICEFILES_GetSound(SOUND_TYPE_UA, 2);
    EXPECT_EQ(u, &GLOBAL_VOICEFILES_sounds[1]);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(u->data), 40), ua2.samples);
    // Entry 4 is handed out even though its file was missing.
    SoundBuffer *u5 = VOICEFILES_GetSound(SOUND_TYPE_UA, 5);
    EXPECT_EQ(u5, &GLOBAL_VOICEFILES_sounds[4]);
    // A pointer from GetSound does not mean there are samples: for table sounds the user has to
    // look at data as well.
    EXPECT_EQ(u5->data, nullptr);
    SoundBuffer *t = VOICEFILES_GetSound(SOUND_TYPE_TEETH, 1);
    EXPECT_EQ(t, &GLOBAL_VOICEFILES_sounds[5]);
    EXPECT_EQ(t->size, 24);
    SoundBuffer *th = VOICEFILES_GetSound(SOUND_TYPE_THROAT, 7);
    EXPECT_EQ(th, &GLOBAL_VOICEFILES_sounds[12]);
    EXPECT_EQ(th->channels, 2); // table sounds are expanded
    // 32 bytes of mono become 64 bytes of stereo.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(th->data), 64),
              kora_test::duplicated(throat7.samples, 2));
    EXPECT_EQ(VOICEFILES_GetSound(SOUND_TYPE_THROAT, 12), &GLOBAL_VOICEFILES_sounds[17]);

    // One past the last id of each type. A wrong bound would hand out the neighbouring type's
    // entry, since UA 6 would land on the Teeth sound at index 5.
    EXPECT_EQ(VOICEFILES_GetSound(SOUND_TYPE_THROAT, 13), nullptr);
    EXPECT_EQ(VOICEFILES_GetSound(SOUND_TYPE_UA, 6), nullptr);
    EXPECT_EQ(VOICEFILES_GetSound(SOUND_TYPE_TEETH, 2), nullptr);
    EXPECT_EQ(VOICEFILES_GetSound(4, 1), nullptr);
    for (int type = 0; type < 4; type++)
        EXPECT_EQ(VOICEFILES_GetSound(type, 0), nullptr);

    // Table entries stay with the table.
    EXPECT_EQ(VOICEFILES_ReleaseSound(t), 0);
    EXPECT_EQ(VOICEFILES_ReleaseSound(nullptr), 0);
    EXPECT_EQ(GLOBAL_VOICEFILES_sounds[5].size, 24);
    // ReleaseSound() leaves table entries alone, so the samples are released entry by entry here.
    // The table is global and would otherwise carry them over into later tests.
    for (auto &rec : GLOBAL_VOICEFILES_sounds)
        VOICEFILES_ReleaseSoundBuffer(&rec);
}
