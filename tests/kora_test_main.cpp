// The main of every test program. It runs the tests like GoogleTest's own
// main, with one difference: a program in which every test that ran was
// skipped (no root for a namespace, no emulated IPC ...) ends with
// kSkipStatus, which CTest reports as "Skipped" (SKIP_RETURN_CODE), so a
// green run says what really ran. A failure still ends with 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

constexpr int kSkipStatus = 77;

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (status != 0)
        return status;
    const ::testing::UnitTest *unit = ::testing::UnitTest::GetInstance();
    const int ran = unit->test_to_run_count();
    if (ran > 0 && unit->skipped_test_count() == ran)
        return kSkipStatus;
    return 0;
}
