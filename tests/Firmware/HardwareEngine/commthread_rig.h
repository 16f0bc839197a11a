// Test helper: the hardware engine's comm thread as the board main runs it
// (variable store, one scheduler, the address setters, the comm thread),
// with Rx callbacks that record what arrived. Everything is torn down
// again with COMMTHREAD_stopCommThread, so one test program can run it
// several times.
#ifndef KORA_TESTS_HWENGINE_COMMTHREAD_RIG_H
#define KORA_TESTS_HWENGINE_COMMTHREAD_RIG_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CoreServiceSDK/FundamentLib/Scheduler.h"
#include "Firmware/HardwareEngine/CommThread.h"
#include "Firmware/HardwareEngine/EFBVar.h"

namespace commrig {

// What the Rx callbacks saw, per Rx index.
struct Seen {
    std::atomic<uint32_t> bits[EFBVAR_MAX_VARIABLES];
    std::atomic<int> count[EFBVAR_MAX_VARIABLES];
    void clear()
    {
        for (int i = 0; i < EFBVAR_MAX_VARIABLES; ++i) {
            bits[i] = 0;
            count[i] = 0;
        }
    }
    float value(int i) const
    {
        uint32_t w = bits[i].load();
        float f;
        memcpy(&f, &w, 4);
        return f;
    }
};

inline Seen &seen()
{
    static Seen s;
    return s;
}

inline void record(int index, float value, void *)
{
    uint32_t w;
    memcpy(&w, &value, 4);
    seen().bits[index] = w;
    seen().count[index]++;
}

template <typename F> bool eventually(F cond, double seconds = 10.0)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class Rig {
public:
    // rx/tx: names beyond HW_RESET (Rx 0) and HW_PATSPEED (Rx 1).
    void start(uint16_t port, int32_t simId, const std::vector<std::string> &rx,
               const std::vector<std::string> &tx)
    {
        seen().clear();
        ASSERT_EQ(0, EFBVAR_Init());
        for (const std::string &n : rx)
            ASSERT_GE(EFBVAR_AddRxVariable(n.c_str(), 0.0f, 0, 0), 0);
        for (const std::string &n : tx)
            ASSERT_GE(EFBVAR_AddTxVariable(n.c_str(), 0.0f, 0, 0), 0);
        for (int i = 0; i < EFBVAR_GetRxSize(); ++i)
            EFBVAR_AddRxCallback(i, nullptr, record);
        ASSERT_EQ(0, initScheduler(&sched_));
        ASSERT_EQ(0, startScheduler(&schedThread_, &sched_));
        schedStarted_ = true;
        GLOBAL_COMMTHREAD_ipPort = port;
        COMMTHREAD_setIP("127.0.0.1");
        COMMTHREAD_setSimID(simId);
        ASSERT_EQ(0, COMMTHREAD_initCommThread(&sched_));
        running_ = true;
    }

    void stop()
    {
        if (running_) {
            EXPECT_EQ(0, COMMTHREAD_stopCommThread());
        }
        running_ = false;
        if (schedStarted_) {
            stopScheduler(&sched_);
            joinZENTThread(schedThread_, nullptr);
            deleteScheduler(&sched_);
        }
        schedStarted_ = false;
    }

    ~Rig() { stop(); }

    // Ticks of the comm thread's timer so far.
    int32_t ticks()
    {
        SchedulerTimer *t = getTimerByName(&sched_, "Comm Thread");
        if (!t)
            return -1;
        lockZENTCondMutexPair(&t->pair);
        int32_t n = t->count;
        unlockZENTCondMutexPair(&t->pair);
        return n;
    }

    // Waits until the timer has fired n more times (bounded).
    bool waitTicks(int n, double seconds = 30)
    {
        const int32_t from = ticks();
        return eventually([&] { return ticks() - from >= n; }, seconds);
    }

    Scheduler *scheduler() { return &sched_; }

private:
    Scheduler sched_;
    pthread_t schedThread_;
    bool schedStarted_ = false, running_ = false;
};

} // namespace commrig

#endif
