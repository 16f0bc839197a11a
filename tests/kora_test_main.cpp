// The main of every test program. It runs the tests like GoogleTest's own
// main, with two differences:
//  - a program in which every test that ran was skipped (no root for a
//    namespace, no emulated IPC ...) ends with kSkipStatus, which CTest
//    reports as "Skipped" (SKIP_RETURN_CODE), so a green run says what
//    really ran. A failure still ends with 1.
//  - under user-mode emulation (KORA_EMULATED names the emulator), the
//    tests listed in the file KORA_EMULATION_SKIPS are left out with their
//    reason printed, as skipped: they need what the emulator cannot give.
//    Lines of that file: "PROGRAM:PATTERN  reason", PATTERN a glob over
//    "Suite.Test" ('*' for the whole program), '#' starts a comment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kSkipStatus = 77;

std::string programName(const char *argv0)
{
    const char *slash = strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

// (pattern, reason) entries of the skip file that name this program.
std::vector<std::pair<std::string, std::string>> emulationSkips(const std::string &program)
{
    std::vector<std::pair<std::string, std::string>> skips;
    const char *path = getenv("KORA_EMULATION_SKIPS");
    if (!path || !*path)
        return skips;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        const size_t end = line.find_first_of(" \t");
        const std::string key = line.substr(0, end);
        const size_t colon = key.find(':');
        if (colon == std::string::npos || key.substr(0, colon) != program)
            continue;
        std::string reason;
        if (end != std::string::npos) {
            const size_t from = line.find_first_not_of(" \t", end);
            if (from != std::string::npos)
                reason = line.substr(from);
        }
        skips.emplace_back(key.substr(colon + 1), reason);
    }
    return skips;
}

// Leaves the listed tests out through the negative part of the filter and
// says so; returns how many were left out.
int leaveOutEmulationSkips(const std::string &program)
{
    const char *emulator = getenv("KORA_EMULATED");
    if (!emulator || !*emulator)
        return 0;
    const auto skips = emulationSkips(program);
    if (skips.empty())
        return 0;
    std::string negative;
    int count = 0;
    const ::testing::UnitTest *unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); i++) {
        const ::testing::TestSuite *suite = unit->GetTestSuite(i);
        for (int j = 0; j < suite->total_test_count(); j++) {
            const ::testing::TestInfo *info = suite->GetTestInfo(j);
            const std::string name = std::string(suite->name()) + "." + info->name();
            for (const auto &skip : skips) {
                if (fnmatch(skip.first.c_str(), name.c_str(), 0) != 0)
                    continue;
                printf("[  SKIPPED ] %s: not run under %s: %s\n", name.c_str(), emulator,
                       skip.second.c_str());
                negative += (negative.empty() ? "" : ":") + name;
                count++;
                break;
            }
        }
    }
    if (count > 0) {
        std::string filter = GTEST_FLAG_GET(filter);
        filter += (filter.find('-') == std::string::npos ? "-" : ":") + negative;
        GTEST_FLAG_SET(filter, filter);
    }
    return count;
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    const int leftOut = leaveOutEmulationSkips(programName(argv[0]));
    const int status = RUN_ALL_TESTS();
    if (status != 0)
        return status;
    const ::testing::UnitTest *unit = ::testing::UnitTest::GetInstance();
    const int ran = unit->test_to_run_count();
    if (ran == 0 && leftOut > 0)
        return kSkipStatus;
    if (ran > 0 && unit->skipped_test_count() == ran)
        return kSkipStatus;
    return 0;
}
