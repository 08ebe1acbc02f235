// The launcher's thread class: one run at a time, and the hold and stop of a
// cancel question.
#include "updater/run/Thread.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

TEST(Thread, StartingTwiceIsFatal) {
    struct Idle : CThread {
        void Run() override {
            while (!TestStop())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    EXPECT_EXIT(
        {
            Idle t;
            t.Start();
            t.Start();
        },
        ::testing::ExitedWithCode(1), "Invalid Handle Value \\(115\\)");
    Idle t;
    EXPECT_EXIT(t.Stop(10), ::testing::ExitedWithCode(1), "Invalid Handle Value \\(124\\)");
    ASSERT_TRUE(t.Start());
    t.Suspend();
    t.Resume();
    t.Stop(2000); // the run ends and the flag is cleared
    EXPECT_EQ(t.m_stop, 0);
    EXPECT_FALSE(t.HasThread());
}

// A "Yes" to the cancel question: the run held at a cancellation point sees
// the stop there, before it could go on to its next step, and the answer never
// waits for the run (which, once complete, no longer tests the flag).
TEST(Thread, CancelAnswerStopsTheHeldRunWithoutWaiting) {
    struct Held : CThread {
        std::atomic<int> seen{-1};
        std::atomic<bool> reached{false};
        void Run() override {
            while (!reached)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            seen = TestStop() ? 1 : 0; // held here; 0 would mean "go on and apply"
            for (;;)                   // a completed run idles without testing the flag
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    auto held = std::make_unique<Held>();
    ASSERT_TRUE(held->Start());
    held->Suspend();
    held->reached = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(held->seen, -1) << "the run went on while held";
    held->ResumeStopped();
    for (int i = 0; i < 400 && held->seen < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(held->seen, 1);
    // Answered again after the run completed: returns at once.
    held->Suspend();
    held->ResumeStopped();
    held.release(); // its thread never ends, as the launcher's run
}

} // namespace
