/*
 * Runs the update on one detached worker and coordinates it with the caller through two atomic
 * flags and a pause. Start sets the running flag before the worker exists, and the worker clears
 * it, together with the stop flag, when Run returns. Stop polls those flags, and TestStop blocks
 * while Suspend holds the run.
 */
#include "updater/run/Thread.h"

#include "platform/Clock.h"
#include "updater/app/FrontEnd.h"

CThread::~CThread() = default;

bool CThread::Start() {
    if (m_running)
        FatalErrorBox(115, "Invalid Handle Value");
    // Set before the thread exists so that a second Start sees it at once; cleared again if the
    // thread cannot be created.
    m_running = true;
    try {
        std::thread([this] {
            Run();
            m_running = false;
            m_stop = 0;
        }).detach();
    } catch (const std::system_error&) {
        m_running = false;
        return false;
    }
    return true;
}

void CThread::Stop(uint32_t limitMs) {
    if (!m_running)
        FatalErrorBox(124, "Invalid Handle Value");
    const uint32_t deadline = static_cast<uint32_t>(nym::GetTickCount()) + limitMs;
    m_stop = 1;
    for (;;) {
        const uint32_t now = static_cast<uint32_t>(nym::GetTickCount());
        if (deadline != 0xffffffffu && now > deadline)
            return;
        if (!m_running)
            return;
        nym::Sleep(2);
        if (m_stop == 0)
            return;
    }
}

void CThread::Suspend() {
    if (!m_running)
        FatalErrorBox(147, "Invalid Handle Value");
    std::lock_guard lock(m_pauseLock);
    m_paused = true;
}

void CThread::Resume() {
    EndPause(false);
}

void CThread::ResumeStopped() {
    EndPause(true);
}

void CThread::EndPause(bool stop) {
    if (!m_running)
        FatalErrorBox(153, "Invalid Handle Value");
    {
        std::lock_guard lock(m_pauseLock);
        // The stop is set under the lock before the pause ends, so the TestStop it wakes already
        // reads it.
        if (stop)
            m_stop = 1;
        m_paused = false;
    }
    m_resumed.notify_all();
}

bool CThread::TestStop() {
    std::unique_lock lock(m_pauseLock);
    m_resumed.wait(lock, [this] { return !m_paused; });
    return m_stop != 0;
}
