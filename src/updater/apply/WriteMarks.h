// What the launcher is writing into the installation at this moment. Close
// and Start are refused while a mark is held: the game would read, or the
// end of the process would cut short, what is being written. Marks are held
// on the thread that writes and read by the window on its own.
#pragma once

#include <atomic>

class CWriteMarks {
public:
    enum Mark { merging, replacing, repairing, kMarkCount };

    // Holds a mark for its lifetime; holds nest.
    class CHold {
    public:
        CHold(CWriteMarks& marks, Mark mark) : m_count(marks.m_held[mark]) { ++m_count; }
        ~CHold() { --m_count; }
        CHold(const CHold&) = delete;
        CHold& operator=(const CHold&) = delete;

    private:
        std::atomic<int>& m_count;
    };

    bool Held(Mark mark) const { return m_held[mark] > 0; }

private:
    std::atomic<int> m_held[kMarkCount] = {};
};
