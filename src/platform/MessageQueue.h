// Posted messages: the stand-in for posting window messages. Producers on any
// thread post; the front end's thread takes them in order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace nym {

struct Message {
    unsigned id;
    uintptr_t wParam;
    intptr_t lParam;
};

class IMessageTarget {
public:
    virtual ~IMessageTarget() = default;
    virtual void PostMessage(unsigned id, uintptr_t wParam, intptr_t lParam) = 0;
};

class CMessageQueue : public IMessageTarget {
public:
    void PostMessage(unsigned id, uintptr_t wParam, intptr_t lParam) override {
        {
            std::lock_guard lock(m_mutex);
            m_messages.push_back({id, wParam, lParam});
        }
        m_ready.notify_one();
    }

    // Takes the oldest message, waiting at most timeoutMs; false when none came.
    bool Take(Message* message, int timeoutMs) {
        std::unique_lock lock(m_mutex);
        if (!m_ready.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return !m_messages.empty(); }))
            return false;
        *message = m_messages.front();
        m_messages.pop_front();
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Message> m_messages;
};

} // namespace nym
