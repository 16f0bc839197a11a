// kora-test-labels: threaded
// Opening a CAN device again while another thread sends on it (the comm
// task's receive thread reopens can0 while its router sends): every send
// goes out on the old socket or the new one, never on a closed one.
#include "commtask_rig.h"

#include "canbus.h"

#include <atomic>
#include <thread>

using namespace kora_test;

TEST(CanReopen, SendsMeanwhileUseTheOldSocket) {
    KORA_IN_OWN_PROCESS();
    SimHub hub;
    ASSERT_TRUE(hub.ready());
    BoardPort board("can0");
    ASSERT_TRUE(board.ok());
    testing::internal::CaptureStderr();
    ASSERT_EQ(canbus_init(0), 0);

    std::atomic<bool> done{false};
    std::atomic<int> sent{0}, lost{0};
    std::thread sender([&] {
        struct can_frame f;
        memset(&f, 0, sizeof f);
        f.can_id = 0x123;
        f.can_dlc = 1;
        while (!done.load()) {
            errno = 0;
            if (canbus_SendData(0, &f) == 1) {
                sent++;
            } else if (errno != ENOBUFS) {
                lost++;  // a send in the reopen window
            }
            usleep(20);
        }
    });
    int reopened = 0;
    for (int i = 0; i < 40; ++i)
        if (canbus_init(0) == 0) ++reopened;
    done.store(true);
    sender.join();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reopened, 40);
    EXPECT_EQ(lost.load(), 0) << err.substr(0, 2000);
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(mTotalCanDev, 1);

    // The slot ends on a working socket, and the old ones are closed: the
    // bus has this slot and the board as its only members.
    // While both sockets of a reopen are on the bus, the new one hears what
    // the old one sends (the daemon ignores its own direction bit); drain.
    struct can_frame f;
    while (board.receive(&f, 200)) {
    }
    while (canbus_ReceiveData(0, &f) == 1) {
    }
    ASSERT_TRUE(board.send(0x321, {7}));
    ASSERT_TRUE(waitFor([&] { return canbus_ReceiveData(0, &f) == 1; }, 5000));
    EXPECT_EQ(f.can_id, 0x321u);
    char path[64];
    int open = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        char target[128];
        ssize_t n = readlink(path, target, sizeof target - 1);
        if (n > 0 && strncmp(target, "socket:", 7) == 0) ++open;
    }
    EXPECT_LE(open, 3) << "the board, the device and at most one spare socket";
}
