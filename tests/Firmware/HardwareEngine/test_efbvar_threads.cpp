// kora-test-labels: threaded
// Readers and writers on all three tables at once, with callbacks that
// nest the Tx lock inside the Rx lock, bulk walks that take the read lock
// twice, and reset registrations racing the reset handling.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "EFBVar.h"

namespace {

std::atomic<int> rxCallbacks{0};
std::atomic<int> inCallbacks{0};
std::atomic<int> resetCalls{0};

void onRx(int, float, void *) { rxCallbacks++; }
void onIn(int, float, void *) { inCallbacks++; }
void onReset(int) { resetCalls++; }
// An Rx callback that touches the Tx table, as the reset handling does.
void touchTx(int, float, void *ctx)
{
    EFBVAR_SetTxValue(*static_cast<int *>(ctx), 1.0f);
}

TEST(EfbVarThreads, ReadersAndWritersOnAllTables)
{
    ASSERT_EQ(0, EFBVAR_Init());
    const int kVars = 16;
    const int kRounds = 2000;
    std::vector<int> rx, tx, in;
    for (int i = 0; i < kVars; i++) {
        std::string n = "V" + std::to_string(i);
        rx.push_back(EFBVAR_AddRxVariable(n.c_str(), 0, (uint32_t)i, 0));
        tx.push_back(EFBVAR_AddTxVariable(n.c_str(), 0, (uint32_t)i, 0));
        in.push_back(EFBVAR_AddInVariable(n.c_str(), 0));
        EFBVAR_AddRxCallback(rx.back(), nullptr, onRx);
        EFBVAR_AddInCallback(in.back(), nullptr, onIn);
    }
    static int txTarget;
    txTarget = tx[0];
    EFBVAR_AddRxCallback(rx[0], &txTarget, touchTx);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Writers: one per table, plus the reset variable.
    threads.emplace_back([&] {
        for (int r = 0; r < kRounds; r++) EFBVAR_SetRxValue(rx[(size_t)(r % kVars)], (float)r);
    });
    threads.emplace_back([&] {
        for (int r = 0; r < kRounds; r++) EFBVAR_SetTxValue(tx[(size_t)(r % kVars)], (float)r);
    });
    threads.emplace_back([&] {
        for (int r = 0; r < kRounds; r++) EFBVAR_SetInValue(in[(size_t)(r % kVars)], (float)r);
    });
    threads.emplace_back([&] {
        for (int r = 0; r < 200; r++) {
            EFBVAR_SetRxValue(0, (float)(r % 2));
            if (r % 20 == 0) EFBVAR_Reset();
        }
    });
    threads.emplace_back([&] {
        for (int r = 0; r < 30; r++) EFBVAR_RegisterReset(onReset);
    });
    // Readers: getters, lock-free queries, the comm thread's bulk walk and
    // its dirty pass.
    for (int k = 0; k < 2; k++) {
        threads.emplace_back([&] {
            float v;
            uint32_t ms;
            while (!stop.load()) {
                for (int i = 0; i < kVars; i++) {
                    EFBVAR_GetRxValue(rx[(size_t)i], &v);
                    EFBVAR_GetInValue(in[(size_t)i], &v);
                    EFBVAR_GetRxValueAndTime(rx[(size_t)i], &v, &ms);
                    EFBVAR_IsTxDirty(tx[(size_t)i]);
                }
                EFBVAR_FindRxByName("V7");
                EFBVAR_GetRxSize();
            }
        });
    }
    threads.emplace_back([&] {
        EFBVariable copy;
        memset(&copy, 0, sizeof copy);
        while (!stop.load()) {
            EFBVAR_lockRxForRead();
            for (int i = 0; i < EFBVAR_GetRxSize(); i++) EFBVAR_CopyRxVar(i, &copy);
            EFBVAR_unlockRxFromRead();
            for (int i = 0; i < EFBVAR_GetTxSize(); i++) {
                if (EFBVAR_IsTxDirty(i) == 1) {
                    float v;
                    EFBVAR_GetTxValue(i, &v);
                    EFBVAR_SetPubID(i, i);
                }
            }
        }
    });
    for (size_t i = 0; i < 5; i++) threads[i].join();
    stop = true;
    for (size_t i = 5; i < threads.size(); i++) threads[i].join();

    // Every set counted once; every callback ran.
    unsigned rxUpdates = 0, txUpdates = 0, inUpdates = 0;
    for (int i = 0; i < kVars; i++) {
        rxUpdates += GLOBAL_EFBVAR_RxArray.vars[rx[(size_t)i]].updates;
        txUpdates += GLOBAL_EFBVAR_TxArray.vars[tx[(size_t)i]].updates;
        inUpdates += GLOBAL_EFBVAR_InArray.vars[in[(size_t)i]].updates;
    }
    int touchSets = (int)GLOBAL_EFBVAR_RxArray.vars[rx[0]].updates;
    EXPECT_EQ((unsigned)kRounds, rxUpdates);
    EXPECT_EQ((unsigned)kRounds + (unsigned)touchSets, txUpdates);
    EXPECT_EQ((unsigned)kRounds, inUpdates);
    EXPECT_EQ(kRounds, rxCallbacks.load());
    EXPECT_EQ(kRounds, inCallbacks.load());
    EXPECT_EQ(20, GLOBAL_EFBVAR_RegisteredCallbacks);
    EXPECT_EQ(3 * kVars + 2, EFBVAR_GetRxSize() + EFBVAR_GetTxSize() + EFBVAR_GetInSize());
}

TEST(EfbVarThreads, ConcurrentCreationOfOneNameMakesOneRecord)
{
    ASSERT_EQ(0, EFBVAR_Init());
    std::vector<std::thread> threads;
    std::vector<int> got(8, -2);
    for (size_t t = 0; t < got.size(); t++)
        threads.emplace_back([&, t] { got[t] = EFBVAR_AddTxVariable("SAME", 0, 0, 0); });
    for (auto &th : threads) th.join();
    for (int g : got) EXPECT_EQ(0, g);
    EXPECT_EQ(1, EFBVAR_GetTxSize());
}


// Modules create their variables while the comm thread already runs its
// dirty pass, which walks the Tx table without a lock: a variable it finds
// must be complete, new Tx variables dirty.
TEST(EfbVarThreads, LockFreeReadersSeeCompleteNewRecords)
{
    ASSERT_EQ(0, EFBVAR_Init());
    std::atomic<bool> done{false};
    std::atomic<int> notDirty{0};
    std::atomic<int> wrongValue{0};
    std::thread pass([&] {
        while (!done.load()) {
            int n = EFBVAR_GetTxSize();
            for (int i = 0; i < n; i++)
                if (EFBVAR_IsTxDirty(i) != 1) notDirty++;
            n = EFBVAR_GetRxSize();
            for (int i = 2; i < n; i++) {
                float v = -1;
                uint32_t ms = 1;
                EFBVAR_GetRxValueAndTime(i, &v, &ms);
                if (v != (float)i || ms != 0) wrongValue++;
            }
        }
    });
    for (int i = 0; i < 200; i++) {
        std::string n = "NEW_" + std::to_string(i);
        EFBVAR_AddTxVariable(n.c_str(), 1.0f, 0, 0);
        EFBVAR_AddRxVariable(n.c_str(), (float)(i + 2), 0, 0);
    }
    done = true;
    pass.join();
    EXPECT_EQ(0, notDirty.load());
    EXPECT_EQ(0, wrongValue.load());
}

}  // namespace
