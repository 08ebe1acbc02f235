// The launcher's thread class: a worker whose Run is the update run, a stop
// flag the run tests at its cancellation points, and a pause that holds the
// run at its next cancellation point while the user answers a question.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class CThread {
public:
    virtual ~CThread();
    // Starts Run on a new thread; a thread already running is a fatal error (115).
    virtual bool Start();
    // Sets the stop flag, then waits until the run clears it, ends, or the
    // limit (milliseconds, 32-bit wrapping) passes. No thread: fatal (124).
    virtual void Stop(uint32_t limitMs);
    virtual void Run() = 0;

    // Holds the run at its next cancellation point until Resume.
    void Suspend();
    void Resume();
    // Ends the hold with the stop flag already set, without waiting: the run
    // stops at the point where it was held rather than going on to its next
    // step (a download held at its end would otherwise go on to apply).
    void ResumeStopped();

    // A cancellation point: waits while suspended, then tells whether a stop
    // was asked for.
    bool TestStop();
    // A thread runs Run (the run's idle loop included).
    bool HasThread() const { return m_running; }

    std::atomic<uint8_t> m_stop{0};

private:
    void EndPause(bool stop);

    std::atomic<bool> m_running{false};
    std::mutex m_pauseLock;
    std::condition_variable m_resumed;
    bool m_paused = false;
};
