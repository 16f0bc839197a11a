// kora-test-labels: threaded
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ZENTLog.h"
#include "CoreServiceSDK/FundamentLib/capture_output.h"

namespace {

using Capture = CaptureOutput;

// Each test calls LOGprintf while a Capture holds stdout and stderr, then checks the text that
// arrived on the two streams. Because the time stamp differs from run to run, it is either matched
// by a pattern or replaced with a fixed word before comparison. Debug_Level is a global that
// decides which debug messages pass, so it is put back to 0 after each test to keep one test's
// filter out of the next.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override { Debug_Level = 0; }
};

TEST_F(LogTest, InfoLineLayout)
{
    // Taken on both sides of the call, these bracket the logged seconds, so the stamp can be
    // checked without knowing its exact value.
    struct timeval before, after;
    Capture cap;
    gettimeofday(&before, nullptr);
    LOGprintf(0, "/a/b/Scheduler", 12, ZENTLOG_INFO, "x=%d\n", 5);
    gettimeofday(&after, nullptr);
    std::string out = cap.out();
    EXPECT_EQ("", cap.err());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex("([0-9]+)\\.([0-9]{6})\\|INFO\\|Scheduler\\|12\\|x=5\n")))
        << out;
    long sec = std::stol(m[1]);
    EXPECT_GE(sec, before.tv_sec);
    EXPECT_LE(sec, after.tv_sec);
}

struct LevelCase {
    int level;
    const char *expect; // with TIME in place of the time stamp
    bool toStderr;
};

TEST_F(LogTest, LevelsColoursAndStreams)
{
    const LevelCase cases[] = {
        {ZENTLOG_ERROR, "\x1b[31mTIME|ERROR|Src|7|m 1\n\x1b[m", true},
        {ZENTLOG_WARNING, "\x1b[32mTIME|WARNING|Src|7|m 1\n\x1b[m", false},
        {ZENTLOG_INFO, "TIME|INFO|Src|7|m 1\n", false},
        {ZENTLOG_DEBUG, "TIME|DEBUG|Src|7|m 1\n", false},
        {7, "TIME|UNDEFINED|Src|7|m 1\n", false},
        {-1, "TIME|UNDEFINED|Src|7|m 1\n", false},
    };
    for (const auto &c : cases) {
        // Declared outside the block because the Capture ends with it, before the checks run.
        std::string out, err;
        {
            Capture cap;
            LOGprintf(0, "dir/Src", 7, c.level, "m %u\n", 1u);
            out = cap.out();
            err = cap.err();
        }
        std::string got = c.toStderr ? err : out;
        // The stream that was not chosen must stay empty.
        EXPECT_EQ("", c.toStderr ? out : err) << c.level;
        got = std::regex_replace(got, std::regex("[0-9]+\\.[0-9]{6}"), "TIME");
        EXPECT_EQ(c.expect, got) << c.level;
    }
}

TEST_F(LogTest, SourceNameIsNeverAFormat)
{
    Capture cap;
    // Used as a format, this name would read arguments that were never passed. Only the text after
    // the last slash is expected, with both closing percent signs kept.
    LOGprintf(0, "/tmp/%s%n%d/Mod%s%%", 3, ZENTLOG_INFO, "v=%s\n", "ok");
    LOGprintf(0, "no_slash%x", 4, ZENTLOG_INFO, "plain\n");
    LOGprintf(0, nullptr, 5, ZENTLOG_INFO, "nofile\n");
    std::string out = std::regex_replace(cap.out(), std::regex("[0-9]+\\.[0-9]{6}"), "T");
    EXPECT_EQ("T|INFO|Mod%s%%|3|v=ok\nT|INFO|no_slash%x|4|plain\nT|INFO||5|nofile\n", out);
}

TEST_F(LogTest, LongSourceAndMessageArriveWhole)
{
    // The lengths would expose a cut at any smaller fixed buffer; the 77 and the colour reset
    // after the message show that its tail survived too.
    std::string src(700, 's');
    std::string msg(3000, 'm');
    Capture cap;
    LOGprintf(0, ("/x/" + src).c_str(), 9, ZENTLOG_WARNING, "%s|%d\n", msg.c_str(), 77);
    std::string out = std::regex_replace(cap.out(), std::regex("[0-9]+\\.[0-9]{6}"), "T");
    EXPECT_EQ("\x1b[32mT|WARNING|" + src + "|9|" + msg + "|77\n\x1b[m", out);
}

TEST_F(LogTest, DebugMaskFilter)
{
    struct Case {
        uint32_t debugLevel, mask;
        int level;
        bool printed;
    } const cases[] = {
        {0, 4, ZENTLOG_DEBUG, false},  {4, 4, ZENTLOG_DEBUG, true},
        {0xff, 4, ZENTLOG_DEBUG, true}, {4, 6, ZENTLOG_DEBUG, false}, // every bit needed
        {6, 6, ZENTLOG_DEBUG, true},   {0, 0, ZENTLOG_DEBUG, true},
        {0, 4, ZENTLOG_INFO, true},    {0, 4, ZENTLOG_ERROR, true},
        {0, 4, ZENTLOG_WARNING, true},
    };
    for (const auto &c : cases) {
        Debug_Level = c.debugLevel;
        Capture cap;
        LOGprintf(c.mask, "S", 1, c.level, "hello\n");
        // Errors go to stderr and the rest to stdout, so both are searched.
        std::string all = cap.out() + cap.err();
        EXPECT_EQ(c.printed, all.find("hello") != std::string::npos)
            << "Debug_Level " << c.debugLevel << " mask " << c.mask << " level " << c.level;
    }
}

TEST_F(LogTest, ConcurrentLinesStayWhole)
{
    const int threads = 6, lines = 300;
    std::string all;
    {
        Capture cap;
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([t] {
                for (int i = 0; i < lines; ++i)
                    LOGprintf(0, "p/Worker", t, ZENTLOG_INFO, "thread %d line %d %s\n", t, i,
                              "padding-padding-padding-padding-padding-padding");
            });
        // Joined before reading, so that all lines have been written.
        for (auto &th : ts) th.join();
        all = cap.out();
    }
    // The thread number appears twice, as source line and in the message, so a line mixed from two
    // threads shows up as unequal groups. One digit is enough for threads 0 to 5.
    std::regex line("[0-9]+\\.[0-9]{6}\\|INFO\\|Worker\\|([0-9])\\|thread ([0-9]) line [0-9]+ "
                    "padding-padding-padding-padding-padding-padding");
    int count = 0;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        // Text without a closing newline is a broken line and fails here.
        ASSERT_NE(std::string::npos, nl);
        std::string l = all.substr(pos, nl - pos);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        EXPECT_EQ(m[1], m[2]);
        ++count;
        pos = nl + 1;
    }
    // 6 threads with 300 lines each make 1800, so no line was lost or doubled.
    EXPECT_EQ(threads * lines, count);
}

} // namespace
