// Progress of the launcher's own long steps, run by the tool: the counts the
// steps post for the window become one line on a terminal, nothing elsewhere.
#pragma once

#include "platform/MessageQueue.h"
#include "updater/run/UpdateRun.h"

#include <cstdio>
#include <unistd.h>

class CTerminalProgress : public nym::IMessageTarget {
public:
    explicit CTerminalProgress(const char* what)
        : m_what(what), m_terminal(isatty(STDERR_FILENO) == 1) {}
    ~CTerminalProgress() override {
        if (m_terminal && m_shown)
            std::fprintf(stderr, "\r\033[K");
    }
    void PostMessage(unsigned id, uintptr_t wParam, intptr_t lParam) override {
        if (!m_terminal || (id != kMsgEntries && id != kMsgBytes) || lParam <= 0)
            return;
        std::fprintf(stderr, "\r\033[K%s: %llu/%lld %s", m_what,
                     static_cast<unsigned long long>(wParam), static_cast<long long>(lParam),
                     id == kMsgEntries ? "entries" : "bytes");
        m_shown = true;
    }

private:
    const char* m_what;
    bool m_terminal;
    bool m_shown = false;
};
