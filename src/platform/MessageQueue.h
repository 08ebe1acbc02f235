// Posted messages: the stand-in for posting window messages. Producers on any
// thread post; the front end's thread takes them in order.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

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
    // Messages of this id carry a state that only matters at its newest (a
    // percent, a byte count): a new one replaces one still waiting at the end
    // of the queue, so a fast producer cannot flood a slow consumer.
    void SetCoalesced(unsigned id) { m_coalesced.push_back(id); }

    void PostMessage(unsigned id, uintptr_t wParam, intptr_t lParam) override {
        {
            std::lock_guard lock(m_mutex);
            const bool coalesce =
                !m_messages.empty() && m_messages.back().id == id &&
                std::find(m_coalesced.begin(), m_coalesced.end(), id) != m_coalesced.end();
            if (coalesce) {
                m_messages.back() = {id, wParam, lParam};
                return;
            }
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
    std::vector<unsigned> m_coalesced;
};

} // namespace nym
