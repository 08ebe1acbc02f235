#include "delta/Delta.h"
#include "TestUtil.h"
#include "platform/Crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

using kxtest::ReadFile;
using kxtest::TempDir;
using kxtest::WriteFile;

// A new version of base: bytes changed at count places spread over it, a
// region replaced, and a few bytes inserted (shifting the rest).
std::string Edited(std::string base, size_t count, size_t replaced, unsigned seed) {
    for (size_t i = 0; i < count && !base.empty(); ++i)
        base[(i * 7919 + seed) * 104729 % base.size()] ^= 0x5a;
    if (replaced && base.size() > replaced * 2)
        base.replace(base.size() / 3, replaced, kxtest::RandomBytes(replaced, seed + 1));
    if (base.size() > 100)
        base.insert(base.size() / 2, "inserted");
    return base;
}

struct RoundTrip {
    const char* what;
    std::string base;
    std::string target;
    // The delta must come out this small a fraction of the new file: the base
    // is what makes random data small.
    double most;
};

TEST(Delta, RebuildsTheNewFileExactly) {
    const std::string big = kxtest::RandomBytes(6 << 20, 3);
    const std::string small = kxtest::RandomBytes(4000, 4);
    const std::vector<RoundTrip> cases = {
        {"small file, scattered edits", small, Edited(small, 5, 0, 1), 0.3},
        {"multi-MiB, scattered edits", big, Edited(big, 50, 0, 2), 0.01},
        {"multi-MiB, a replaced region", big, Edited(big, 0, 1 << 20, 3), 0.2},
        {"new file is the base's halves swapped", big,
         big.substr(big.size() / 2) + big.substr(0, big.size() / 2), 0.01},
        {"empty base", "", small, 1.1},
        {"empty new file", small, "", 1.0},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "base", c.base);
        WriteFile(dir / "target", c.target);
        std::string error;
        ASSERT_TRUE(nym::MakeDelta(dir / "base", dir / "target", dir / "delta",
                                   nym::kDeltaLevelDefault, &error))
            << error;
        EXPECT_LE(static_cast<double>(ReadFile(dir / "delta").size()),
                  c.most * static_cast<double>(c.target.size()) + 64);
        WriteFile(dir / "out", "stale bytes of an earlier try, longer than some outputs");
        ASSERT_TRUE(
            nym::ApplyDelta(dir / "base", dir / "delta", dir / "out", c.target.size(), &error))
            << error;
        EXPECT_TRUE(ReadFile(dir / "out") == c.target);
        EXPECT_TRUE(ReadFile(dir / "base") == c.base);
    }
}

TEST(Delta, MakeRefusesLevelsOutOfRange) {
    TempDir dir;
    WriteFile(dir / "base", "abc");
    WriteFile(dir / "target", "abd");
    std::string error;
    for (int level : {0, -1, nym::kDeltaLevelMax + 1})
        EXPECT_FALSE(nym::MakeDelta(dir / "base", dir / "target", dir / "delta", level, &error))
            << level;
    EXPECT_TRUE(
        nym::MakeDelta(dir / "base", dir / "target", dir / "delta", nym::kDeltaLevelMin, &error));
    EXPECT_TRUE(nym::DeltaFits(nym::kDeltaSpanMax / 2, nym::kDeltaSpanMax / 2));
    EXPECT_FALSE(nym::DeltaFits(nym::kDeltaSpanMax / 2, nym::kDeltaSpanMax / 2 + 1));
    EXPECT_FALSE(nym::DeltaFits(UINT64_MAX, 1));
}

std::string Le32(uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

// A frame header by hand: zstd's magic, the descriptor (a 4-byte content
// size, a checksum), the window descriptor and the content size.
std::string FrameHeader(unsigned windowLog, uint32_t contentSize) {
    return Le32(0xFD2FB528u) + std::string{static_cast<char>(0x84)} +
           std::string{static_cast<char>((windowLog - 10) << 3)} + Le32(contentSize);
}

// A block repeating one byte size times (an RLE block).
std::string RleBlock(uint32_t size, bool last) {
    const uint32_t header = size << 3 | 1u << 1 | (last ? 1u : 0u);
    return std::string{static_cast<char>(header), static_cast<char>(header >> 8),
                       static_cast<char>(header >> 16), 'x'};
}

TEST(Delta, RefusesHostileDeltasWritingOnlyTheOutFile) {
    TempDir dir;
    const std::string base = kxtest::RandomBytes(200000, 7);
    const std::string target = Edited(base, 20, 30000, 8);
    WriteFile(dir / "base", base);
    WriteFile(dir / "target", target);
    WriteFile(dir / "other", kxtest::RandomBytes(200000, 9));
    std::string error;
    ASSERT_TRUE(nym::MakeDelta(dir / "base", dir / "target", dir / "good", 3, &error)) << error;
    const std::string good = ReadFile(dir / "good");
    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x10;
    std::string endless = FrameHeader(17, 65536);
    for (int i = 0; i < 100; ++i)
        endless += RleBlock(1 << 17, i == 99);
    WriteFile(dir / "plain", target);
    const auto zstdCli = [&](const std::string& flags) {
        const std::string out = dir / "cli";
        const std::string command = "zstd -q -f " + flags + " --patch-from=" + (dir / "base") +
                                    " " + (dir / "plain") + " -o " + out + " 2>/dev/null";
        return std::system(command.c_str()) == 0 ? ReadFile(out) : std::string();
    };
    const std::string noChecksum = zstdCli("--no-check");
    ASSERT_FALSE(noChecksum.empty());

    struct Hostile {
        const char* what;
        std::string delta;
        std::string base = "base";
        uint64_t expected;
    };
    const uint64_t size = target.size();
    const std::vector<Hostile> cases = {
        {"truncated", good.substr(0, good.size() / 2), "base", size},
        {"truncated in the header", good.substr(0, 7), "base", size},
        {"cut before its checksum", good.substr(0, good.size() - 4), "base", size},
        {"a flipped byte", flipped, "base", size},
        {"another base", good, "other", size},
        {"window larger than allowed", FrameHeader(32, 100) + RleBlock(100, true), "base", 100},
        {"wrong expected size", good, "base", size + 1},
        {"expected size smaller", good, "base", size - 1},
        {"empty file", "", "base", size},
        {"trailing garbage", good + "garbage", "base", size},
        {"a second frame after it", good + good, "base", size},
        {"not zstd at all", "kestrane-deltas 1\nthis is text\n", "base", size},
        {"a skippable frame", Le32(0x184D2A50u) + Le32(4) + "abcd", "base", size},
        {"no checksum", noChecksum, "base", size},
        {"endless: more blocks than its size", endless, "base", 65536},
    };
    const std::string baseBefore = ReadFile(dir / "base");
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / "delta", c.delta);
        std::filesystem::remove(dir / "out");
        error.clear();
        EXPECT_FALSE(nym::ApplyDelta(dir / c.base, dir / "delta", dir / "out", c.expected, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(ReadFile(dir / "base") == baseBefore);
        // Left for the caller to discard, never grown past what was asked.
        if (kxtest::Exists(dir / "out")) {
            EXPECT_LE(std::filesystem::file_size(dir / "out"), c.expected);
        }
        EXPECT_EQ(kxtest::Names(dir.Path()).size(), 8u) << "a file was written beside the out file";
    }
}

// Counts what was reported and asks to stop once something was rebuilt.
class CStopping : public nym::IProgress {
public:
    bool Stopped() override { return m_last > 0; }
    void Current(uint64_t done, uint64_t) override { m_last = done; }
    uint64_t m_last = 0;
};

TEST(Delta, ReportsProgressAndStopsWhenAsked) {
    TempDir dir;
    const std::string base = kxtest::RandomBytes(3 << 20, 11);
    WriteFile(dir / "base", base);
    // Incompressible new bytes: the delta spans several steps of input.
    WriteFile(dir / "target", base.substr(0, 1 << 20) + kxtest::RandomBytes(3 << 20, 12));
    std::string error;
    ASSERT_TRUE(nym::MakeDelta(dir / "base", dir / "target", dir / "delta", 3, &error)) << error;
    CStopping progress;
    EXPECT_FALSE(
        nym::ApplyDelta(dir / "base", dir / "delta", dir / "out", 4 << 20, &error, &progress));
    EXPECT_EQ(error, "stopped");
    EXPECT_GT(progress.m_last, 0u);
    EXPECT_LT(progress.m_last, uint64_t(4) << 20);
}

// A small file system: the out file's space runs out. Reserving it first
// makes that a clean refusal; writing into an unreserved mapping would end
// the process with SIGBUS instead (in a child here, so that the file system
// is unmounted whatever happens).
TEST(Delta, AFullDiskFailsBeforeDecoding) {
    TempDir dir;
    const std::string small = dir / "small";
    std::filesystem::create_directory(small);
    if (std::system(("mount -t tmpfs -o size=1m tmpfs " + small + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no small file system can be mounted here (needs root)";
    const std::string base = kxtest::RandomBytes(4 << 20, 13);
    WriteFile(dir / "base", base);
    WriteFile(dir / "target", Edited(base, 10, 0, 14));
    std::string error;
    ASSERT_TRUE(nym::MakeDelta(dir / "base", dir / "target", dir / "delta", 3, &error)) << error;
    const auto apply = [&] {
        std::string reason;
        const bool applied =
            nym::ApplyDelta(dir / "base", dir / "delta", small + "/out", base.size() + 8, &reason);
        std::fprintf(stderr, "%s\n", reason.c_str());
        std::exit(applied ? 1 : 0);
    };
    EXPECT_EXIT(apply(), ::testing::ExitedWithCode(0), "reserving space");
    EXPECT_EQ(std::system(("umount " + small).c_str()), 0);
}

} // namespace
