#include "updater/run/RunPoster.h"

void CRunPoster::SetStatus(const std::string& first, const std::string& second) {
    const std::string line = second.empty() ? first : first + " '" + second + "'";
    {
        std::lock_guard lock(m_lock);
        if (line == m_status)
            return;
        m_status = line;
    }
    m_window.PostMessage(kMsgStatus, 0, 0);
}

std::string CRunPoster::StatusText() {
    std::lock_guard lock(m_lock);
    return m_status;
}

void CRunPoster::SetCurrentProgress(uint64_t done, uint64_t total) {
    PostCurrentPercent((done == 0 || total == 0) ? 0 : done * 100 / total);
}

void CRunPoster::PostCurrentPercent(uint64_t percent) {
    {
        std::lock_guard lock(m_lock);
        if (percent == m_lastCurrent)
            return;
        m_lastCurrent = percent;
    }
    m_window.PostMessage(kMsgCurrentPercent, static_cast<uintptr_t>(percent), 0);
}

void CRunPoster::PostTotalPercent(int percent) {
    {
        std::lock_guard lock(m_lock);
        if (static_cast<uint64_t>(percent) == m_lastTotal)
            return;
        m_lastTotal = static_cast<uint64_t>(percent);
    }
    m_window.PostMessage(kMsgTotalPercent, static_cast<uintptr_t>(percent), 0);
}

void CRunPoster::PostCount(uint64_t first, uint64_t second, nym::IProgress::Unit unit) {
    {
        std::lock_guard lock(m_lock);
        if (first == m_lastPairFirst)
            return;
        m_lastPairFirst = first;
    }
    if (unit == nym::IProgress::Unit::bytes || unit == nym::IProgress::Unit::entries)
        m_window.PostMessage(unit == nym::IProgress::Unit::bytes ? kMsgBytes : kMsgEntries,
                             static_cast<uintptr_t>(first), static_cast<intptr_t>(second));
}

uintptr_t CRunPoster::TextParam(const std::string& text) {
    std::lock_guard lock(m_lock);
    return reinterpret_cast<uintptr_t>(&*m_texts.insert(text).first);
}

void CRunPoster::PostText(RunMessage id, const std::string& text) {
    m_window.PostMessage(id, TextParam(text), 0);
}
