// What a long step reports while it works, and where it asks whether to go
// on. The rooms that do the work (downloads, extraction, merges, rebuilds,
// repairs) report through it; whoever runs them decides what is shown.
#pragma once

#include <cstdint>

namespace nym {

class IProgress {
public:
    // What a count beside the current bar counts.
    enum class Unit { bytes, entries };

    virtual ~IProgress() = default;
    // A cancellation point: waits while the work is held, then tells whether
    // it was asked to stop.
    virtual bool Stopped() { return false; }
    // The bar over all the work, in percent.
    virtual void Total(int) {}
    // The current item's bar; 0 of 0 is an empty bar.
    virtual void Current(uint64_t, uint64_t) {}
    // The count beside the bar.
    virtual void Counted(uint64_t, uint64_t, Unit) {}
};

} // namespace nym
