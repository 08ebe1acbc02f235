// Progress of the launcher's own long steps, run by the tool: the counts the
// steps report become one line on a terminal, nothing elsewhere.
#pragma once

#include "updater/apply/Applier.h"

#include <cstdio>
#include <unistd.h>

class CTerminalProgress : public IApplyProgress {
public:
    explicit CTerminalProgress(const char* what)
        : m_what(what), m_terminal(isatty(STDERR_FILENO) == 1) {}
    ~CTerminalProgress() override {
        if (m_terminal && m_shown)
            std::fprintf(stderr, "\r\033[K");
    }
    void Counted(uint64_t done, uint64_t total, Unit unit) override {
        // A count the line shows already is not drawn again.
        if (!m_terminal || total == 0 || done == m_lastDone)
            return;
        m_lastDone = done;
        std::fprintf(stderr, "\r\033[K%s: %llu/%llu %s", m_what,
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                     unit == Unit::entries ? "entries" : "bytes");
        m_shown = true;
    }

private:
    const char* m_what;
    bool m_terminal;
    bool m_shown = false;
    uint64_t m_lastDone = ~0ull;
};
