/*
 * Checks archive entries by reading their stored bytes by position, on threads that claim entries
 * from one shared atomic counter. Each thread keeps up to StreamsAtOnce entries in slots, reads a
 * piece of each per round, and feeds all the pieces together so their deciphering runs side by
 * side. Finished or failed entries leave their slots and new ones fill them. CBackgroundCheck runs
 * this on its own thread, and at Finish it compares the CRC of what the check read with what the
 * copy wrote.
 */
#include "ZipEntryCheck.h"

#include "platform/Endian.h"
#include "platform/File.h"
#include "platform/Text.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

namespace {

// A piece of each entry in flight is read at a time.
constexpr uint32_t kPiece = nym::kCopyBufferSize / 16;

// One entry in flight: at is the next file offset to read, left is the stored bytes still unread,
// and buffer holds one piece.
struct Slot {
    CheckedEntry* entry = nullptr;
    std::unique_ptr<CZipEntryVerifier> verifier;
    uint64_t at = 0;
    uint64_t left = 0;
    std::vector<char> buffer = std::vector<char>(kPiece);
};

// Called once for every entry, when its result is final.
void Count(const CheckedEntry& entry, const EntryCheckOptions& options) {
    if (entry.cause && options.failed)
        *options.failed = true;
    if (options.done)
        ++*options.done;
}

// failed is shared through options, so the first fault in any thread stops every thread at its
// next round.
bool Stopped(const EntryCheckOptions& options) {
    return (options.stop && options.stop->load()) || (options.failed && options.failed->load());
}

// The data descriptor after an entry's stored bytes, as reading the entry
// checks it: a wrong one fails every copy of the entry (a rebuild's too).
bool DescriptorMatches(const CZipArchive& zip, uint64_t at, const CZipFileHeader& header) {
    unsigned char bytes[16];
    uint32_t got = 0;
    try {
        got = zip.ReadRawAt(at, bytes, sizeof bytes);
    } catch (const nym::CFileException&) {
        return false;
    }
    // The signature is optional: with it, the 12 descriptor bytes start at 4 and 16 must be read;
    // without it, 12 are enough.
    const size_t skip =
        got >= 4 && nym::ReadLe32(bytes) == CZipFileHeader::kDescriptorSignature ? 4 : 0;
    return got >= skip + 12 && header.MatchesDescriptor(bytes + skip);
}

void CheckShare(const CZipArchive& zip, std::vector<CheckedEntry>& entries,
                std::atomic<size_t>& next, const EntryCheckOptions& options) {
    // As many entries in flight as deciphering side by side gains from.
    const size_t inFlight = CZipCrypto::StreamsAtOnce();
    std::vector<Slot> slots(inFlight);
    size_t active = 0;
    const auto refill = [&] {
        // next++ gives each entry to one thread alone. An entry that LocateEntries already marked
        // is counted at once and not read.
        for (size_t i; active < inFlight && (i = next++) < entries.size();) {
            CheckedEntry& entry = entries[i];
            if (entry.cause) {
                Count(entry, options);
                continue;
            }
            Slot& slot = slots[active];
            // If the verifier cannot be made, the entry takes its cause and the slot goes to the
            // next entry.
            try {
                slot.verifier = std::make_unique<CZipEntryVerifier>(entry.header, zip.GetPassword(),
                                                                    zip.GetArchivePath());
            } catch (const CZipException& e) {
                entry.cause = e.m_cause;
                Count(entry, options);
                continue;
            }
            if (options.hash)
                slot.verifier->HashContents();
            slot.entry = &entry;
            slot.at = entry.start;
            slot.left = entry.header.m_comprSize;
            ++active;
        }
    };
    refill();
    while (active > 0 && !Stopped(options)) {
        std::vector<CZipEntryVerifier*> verifiers(active);
        std::vector<const char*> pieces(active);
        std::vector<uint32_t> sizes(active);
        for (size_t s = 0; s < active; ++s) {
            Slot& slot = slots[s];
            // A read error leaves got at 0 with the cause set; got < want then ends the entry this
            // round.
            const auto want = static_cast<uint32_t>(std::min<uint64_t>(slot.left, kPiece));
            uint32_t got = 0;
            try {
                got = zip.ReadRawAt(slot.at, slot.buffer.data(), want);
            } catch (const nym::CFileException&) {
                slot.entry->cause = CZipException::generic;
            }
            // The CRC runs on across pieces, so it covers the entry's whole stored bytes as read.
            slot.entry->storedCrc = static_cast<uint32_t>(crc32(
                slot.entry->storedCrc, reinterpret_cast<const Bytef*>(slot.buffer.data()), got));
            // A file cut short ends the entry here: Finish finds it short.
            slot.left = got < want ? 0 : slot.left - got;
            slot.at += got;
            verifiers[s] = slot.verifier.get();
            pieces[s] = slot.buffer.data();
            sizes[s] = got;
        }
        CZipEntryVerifier::FeedTogether(verifiers.data(), pieces.data(), sizes.data(), active);
        if (options.bytes) {
            uint64_t read = 0;
            for (size_t s = 0; s < active; ++s)
                read += sizes[s];
            *options.bytes += read;
        }
        // A slot leaves when its bytes are all read or its verifier failed. It is swapped with the
        // last active slot, so s stays put and the moved slot is examined next.
        for (size_t s = 0; s < active;) {
            Slot& slot = slots[s];
            if (slot.left > 0 && !slot.verifier->Failed()) {
                ++s;
                continue;
            }
            try {
                // Entries with a read error already have a cause and skip Finish.
                if (!slot.entry->cause) {
                    slot.verifier->Finish();
                    if (slot.entry->header.IsDataDescriptor() &&
                        !DescriptorMatches(zip, slot.at, slot.entry->header))
                        slot.entry->cause = CZipException::badZipFile;
                    if (options.hash)
                        slot.entry->sha256 = slot.verifier->ContentHash();
                }
            } catch (const CZipException& e) {
                slot.entry->cause = e.m_cause;
            }
            slot.verifier.reset();
            Count(*slot.entry, options);
            std::swap(slots[s], slots[--active]);
        }
        refill();
    }
}

} // namespace

// hardware_concurrency may return 0; the clamp turns that into 1.
unsigned CheckThreads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// An index the archive does not know gets badFuncParam, and a file error gets generic. The
// remaining entries are still located.
std::vector<CheckedEntry> LocateEntries(CZipArchive& zip, const std::vector<uint16_t>& indexes) {
    std::vector<CheckedEntry> entries(indexes.size());
    for (size_t i = 0; i < indexes.size(); ++i) {
        CheckedEntry& entry = entries[i];
        entry.index = indexes[i];
        try {
            if (!zip.GetEntryInfo(entry.header, entry.index))
                entry.cause = CZipException::badFuncParam;
            else
                entry.start = zip.RawEntryStart(entry.index);
        } catch (const CZipException& e) {
            entry.cause = e.m_cause;
        } catch (const nym::CFileException&) {
            entry.cause = CZipException::generic;
        }
    }
    return entries;
}

void CheckLocatedEntries(const CZipArchive& zip, std::vector<CheckedEntry>& entries,
                         const EntryCheckOptions& options) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> helpers;
    // A thread that cannot be started (the process limit reached) leaves its
    // share to the threads there are.
    try {
        // The calling thread also takes a share, so threads of 0 or 1 runs everything on the
        // caller alone.
        for (unsigned t = 1; t < options.threads; ++t)
            helpers.emplace_back([&] { CheckShare(zip, entries, next, options); });
    } catch (const std::system_error&) {
    }
    CheckShare(zip, entries, next, options);
    for (std::thread& t : helpers)
        t.join();
}

CBackgroundCheck::CBackgroundCheck(const CZipArchive& zip, std::vector<CheckedEntry> entries)
    : m_path(zip.GetArchivePath()), m_entries(std::move(entries)), m_copied(m_entries.size(), 0) {
    // zip is captured by reference, so the archive must stay alive until the check ends; the
    // destructor joins the thread.
    const auto check = [this, &zip] {
        CheckLocatedEntries(zip, m_entries,
                            {.threads = CheckThreads(),
                             .stop = &m_stop,
                             .done = &m_done,
                             .bytes = &m_bytes,
                             .failed = &m_failed});
        // m_finished is set under the lock, so Wait's predicate cannot miss the notify.
        std::lock_guard lock(m_lock);
        m_finished = true;
        m_ended.notify_all();
    };
    try {
        m_thread = std::thread(check);
    } catch (const std::system_error&) {
        check(); // no thread to spare: the check runs here, before the copy
    }
}

CBackgroundCheck::~CBackgroundCheck() {
    // Stopped reads m_stop between rounds, so the join waits only for the pieces in flight.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

bool CBackgroundCheck::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    return m_ended.wait_for(lock, timeout, [this] { return m_finished; });
}

bool CBackgroundCheck::Finish(const std::function<bool()>& stop,
                              const std::function<void()>& tick) {
    while (!Wait(std::chrono::milliseconds(100))) {
        if (stop())
            return false;
        tick();
    }
    // Causes are read only after Wait saw m_finished. The first entry with a cause decides the
    // exception.
    for (const CheckedEntry& entry : m_entries)
        if (entry.cause)
            throw CZipException(entry.cause, m_path);
    // The copy and the check read the stored bytes apart: what was written
    // must be what was checked, or a read that came back wrong (a failing
    // disk) would count unseen.
    for (size_t n = 0; n < m_entries.size(); ++n)
        if (m_copied[n] != m_entries[n].storedCrc)
            throw CZipException(CZipException::badCrc, m_path);
    return true;
}
