// mkpatch --deltas: a history of three revisions whose deltas zstd's own
// command (--patch-from, the outside reference) turns from each file's old
// bytes into its new ones, as the index says, found where the index says.
#include "PackUtil.h"
#include "TestUtil.h"
#include "platform/Crypto.h"
#include "updater/formats/DeltaIndex.h"
#include "updater/formats/ReleaseManifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace {

// The tool's path, fixed at build time by KX_TOOL_BINARY; every Tool call below runs this binary.
const std::string kTool = KX_TOOL_BINARY;

// Puts the tool's path before args and runs it, returning the exit code and captured output
// without asserting, so each caller checks success or the expected refusal itself.
kxtest::RunResult Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return kxtest::Run(argv);
}

// Flips `edits` bytes with XOR 0x33 at positions spread by two primes, so `bytes` must not be
// empty. The same seed always hits the same places: with seed 5 and a 2097152-byte input, edit 0
// lands at 5 * 104729 = 523645. For the same reason, r2's and r3's release/kx.exe (both seed 6, 10
// edits) come out identical.
std::string Edited(std::string bytes, int edits, unsigned seed) {
    for (int i = 0; i < edits; ++i)
        bytes[(i * 7919u + seed) * 104729u % bytes.size()] ^= 0x33;
    return bytes;
}

// Hashes the whole string in one Update, for comparison with the SHA-256 fields of the delta index
// and the release manifest.
nym::Sha256Digest Sha(const std::string& bytes) {
    nym::CSha256 hash;
    hash.Update(bytes.data(), bytes.size());
    return hash.Final();
}

// Each test gets a fresh root holding trees r1 to r3, an empty tree and a key pair; the tests
// publish into root/server.
class DeltaTool : public ::testing::Test {
protected:
    // Revision 1 from nothing, 2 and 3 with deltas, all signed.
    void SetUp() override {
        // 2 << 20 is 2097152 bytes. Each distinct seed gives unrelated content, so the only
        // overlap between revisions is what Edited keeps.
        const std::string big = kxtest::RandomBytes(2 << 20, 1);
        const std::string exe = kxtest::RandomBytes(300000, 2);
        const std::string spaced = kxtest::RandomBytes(500000, 3);
        Write("r1", {{"assets/big.bin", big},
                     {"release/kx.exe", exe},
                     {"kx/a name.dat", spaced},
                     {"data/reshuffled.bin", kxtest::RandomBytes(100000, 4)},
                     {"same.txt", "same"}});
        // A few flips per file keep r2 close to r1 and its deltas small; reshuffled.bin takes
        // fresh seed-8 bytes and shares nothing with r1.
        Write("r2", {{"assets/big.bin", Edited(big, 40, 5)},
                     {"release/kx.exe", Edited(exe, 10, 6)},
                     {"kx/a name.dat", Edited(spaced, 3, 7)},
                     // New bytes throughout: the delta saves nothing.
                     {"data/reshuffled.bin", kxtest::RandomBytes(100000, 8)},
                     {"same.txt", "same"}});
        // Revision 3's big.bin starts again from r1's bytes with 60 flips at seed 9, then has
        // 100000 fresh bytes at offset 1048576. The result carries scattered edits plus a block
        // absent from r2.
        std::string big3 = Edited(big, 60, 9);
        big3.replace(1 << 20, 100000, kxtest::RandomBytes(100000, 10));
        // kx.exe, reshuffled.bin and same.txt match r2 byte for byte, which is why revision 3's
        // index is expected to name only big.bin and a name.dat.
        Write("r3", {{"assets/big.bin", big3},
                     {"release/kx.exe", Edited(exe, 10, 6)},
                     {"kx/a name.dat", Edited(spaced, 5, 11)},
                     {"data/reshuffled.bin", kxtest::RandomBytes(100000, 8)},
                     {"same.txt", "same"}});
        // Pack archives travel as their changed entries, never as deltas.
        for (const std::string r : {"r1", "r2", "r3"}) {
            // a.txt's text differs per revision, so every revision's x.qar changes, yet no index
            // below ever names kx/x.qar.
            kxtest::WriteFile(root / ("p/" + r + "/kx/a.txt"), "entry of " + r);
            auto pack = Tool({"qar", "create", root / (r + "/kx/x.qar"), root / ("p/" + r)});
            ASSERT_EQ(pack.exitCode, 0) << pack.err;
        }
        // The empty tree is OLD for revision 1, which is therefore published from nothing.
        fs::create_directories(root / "empty");
        // key.sec is the --sign argument of the signed runs below.
        ASSERT_EQ(Tool({"keygen", root / "key.pub", root / "key.sec", "--no-password"}).exitCode,
                  0);
    }

    // Writes each relative name, subfolders and the space in "kx/a name.dat" included, under
    // root/tree.
    void Write(const std::string& tree, const std::map<std::string, std::string>& files) {
        for (const auto& [name, bytes] : files)
            kxtest::WriteFile(root / (tree + "/" + name), bytes);
    }

    // Runs "mkpatch OLD NEW root/server --revision N" with extra options appended, so successive
    // calls in one test build up a single server folder.
    kxtest::RunResult Mkpatch(const std::string& from, const std::string& to, int revision,
                              std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"mkpatch",       root / from,  root / to,
                                      root / "server", "--revision", std::to_string(revision)};
        args.insert(args.end(), extra.begin(), extra.end());
        return Tool(args);
    }

    kxtest::TempDir root;
};

TEST_F(DeltaTool, DeltasRebuildEachFileWithZstdItselfAndTheManifestCoversThem) {
    const std::string server = root / "server";
    const std::vector<std::string> sign{"--sign", root / "key.sec"};
    // Revision 1 is signed but has no --deltas, since OLD is empty.
    auto r = Mkpatch("empty", "r1", 1, sign);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> withDeltas = sign;
    withDeltas.push_back("--deltas");
    for (int revision : {2, 3}) {
        SCOPED_TRACE(revision);
        // For revision 3 this is r2 to r3; the loop needs revision 2 published first because each
        // index starts from the revision before.
        const std::string before = "r" + std::to_string(revision - 1);
        const std::string after = "r" + std::to_string(revision);
        r = Mkpatch(before, after, revision, withDeltas);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Only revision 2 reports reshuffled.bin, because in revision 3 that file is unchanged and
        // is never a candidate.
        if (revision == 2) { // rewritten throughout: a delta saves too little
            EXPECT_NE(r.out.find("no delta for data/reshuffled.bin: its delta ("),
                      std::string::npos)
                << r.out;
        }
        // Revision N's deltas go to deltas/N.zip, described by the index deltas/N.txt.
        const std::string archive = server + "/deltas/" + std::to_string(revision) + ".zip";
        const auto index = CDeltaIndex::Parse(
            kxtest::ReadFile(server + "/deltas/" + std::to_string(revision) + ".txt"));
        ASSERT_TRUE(index);
        EXPECT_EQ(index->revision, static_cast<uint32_t>(revision));
        EXPECT_EQ(index->from, static_cast<uint32_t>(revision - 1));
        std::set<std::string> names;
        for (const DeltaItem& item : index->items)
            names.insert(item.name);
        // same.txt, reshuffled.bin and the pack archive never get a delta.
        std::set<std::string> expected{"assets/big.bin", "kx/a name.dat"};
        if (revision == 2)
            expected.insert("release/kx.exe"); // unchanged in 3
        EXPECT_EQ(names, expected);

        // unzip -tq checks that the whole archive is readable.
        EXPECT_EQ(kxtest::Run({"/usr/bin/unzip", "-tq", archive}).exitCode, 0);
        const std::string zipBytes = kxtest::ReadFile(archive);
        for (const DeltaItem& item : index->items) {
            SCOPED_TRACE(item.name);
            const std::string oldFile = root / (before + "/" + item.name);
            const std::string newFile = root / (after + "/" + item.name);
            // The index's range is the entry's data, as Info-ZIP reads it.
            ASSERT_LE(item.offset + item.size, zipBytes.size());
            // The index's offset and size address the zip file's own bytes. Matching the output of
            // unzip -p shows the range holds the entry's content exactly as extracted.
            const std::string delta = zipBytes.substr(item.offset, item.size);
            const auto unzipped = kxtest::Run({"/usr/bin/unzip", "-p", archive, item.name});
            EXPECT_TRUE(unzipped.out == delta);
            // Besides the delta's own hash, each item names the size and hash of both the base
            // file and the rebuilt file, checked here against the trees.
            EXPECT_TRUE(Sha(delta) == item.sha256);
            EXPECT_TRUE(Sha(kxtest::ReadFile(oldFile)) == item.baseSha256);
            EXPECT_EQ(item.baseSize, fs::file_size(oldFile));
            EXPECT_TRUE(Sha(kxtest::ReadFile(newFile)) == item.newSha256);
            EXPECT_EQ(item.newSize, fs::file_size(newFile));
            kxtest::WriteFile(root / "delta", delta);
            // --patch-from uses the old file as reference, and --long=31 allows a window of up to
            // 2^31 bytes. -f lets each item overwrite the previous item's rebuilt file.
            auto rebuilt =
                kxtest::Run({"/usr/bin/zstd", "-d", "-q", "-f", "--long=31",
                             "--patch-from=" + oldFile, root / "delta", "-o", root / "rebuilt"});
            ASSERT_EQ(rebuilt.exitCode, 0) << rebuilt.err;
            // The rebuilt file must equal NEW. The size check that follows requires each delta to
            // be under a tenth of the file: for big.bin, 2097152 / 10 gives a 209715-byte limit.
            EXPECT_TRUE(kxtest::ReadFile(root / "rebuilt") == kxtest::ReadFile(newFile));
            // Far smaller than the file: the old bytes carry the rest.
            EXPECT_LT(item.size, item.newSize / 10);
        }
    }
    const auto manifest =
        CReleaseManifest::Parse(kxtest::ReadFile(server + "/release_manifest.txt"));
    ASSERT_TRUE(manifest);
    // Each delta archive and index is listed in the signed manifest with the hash of the file on
    // the server.
    for (const char* name : {"deltas/2.zip", "deltas/2.txt", "deltas/3.zip", "deltas/3.txt"}) {
        SCOPED_TRACE(name);
        const ReleaseFile* file = manifest->Find(name);
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->sha256 == Sha(kxtest::ReadFile(server + "/" + name)));
    }
    // OLD must hold what the previous table names: here it holds revision
    // 1's files where the table of 3 stands, and a delta from them would
    // rebuild nothing a player has.
    r = Mkpatch("r1", "r2", 4, withDeltas);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Revision 4 is made from r1 while the latest table is revision 3's, so every candidate is
    // refused. mkpatch still succeeds, and no deltas/4.zip is written.
    EXPECT_NE(r.out.find("no delta for assets/big.bin: OLD's copy is not the one the previous "
                         "release table names"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("deltas: none pays for revision 4"), std::string::npos) << r.out;
    EXPECT_FALSE(kxtest::Exists(server + "/deltas/4.zip"));
    // A revision's deltas are written once: launchers may hold them.
    kxtest::WriteFile(server + "/deltas/5.txt", "made before");
    // deltas/5.txt is planted beforehand, so revision 5 stops with exit 1, and the check below
    // confirms the patch 5.zip was not written either.
    r = Mkpatch("r2", "r3", 5, withDeltas);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("deltas/5.txt exists already"), std::string::npos) << r.err;
    EXPECT_FALSE(kxtest::Exists(server + "/5.zip"));
}

TEST_F(DeltaTool, DryRunSaysWhatItWouldWriteAndLevelsAreChecked) {
    ASSERT_EQ(Mkpatch("empty", "r1", 1).exitCode, 0);
    // A dry run at level 1 counts three files for revision 2 (big.bin, a name.dat, kx.exe), yet
    // writes neither the deltas folder nor 2.zip.
    auto r = Mkpatch("r1", "r2", 2, {"--deltas", "--dry-run", "--delta-level", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("deltas deltas/2.zip: 3 files, "), std::string::npos) << r.out;
    EXPECT_FALSE(kxtest::Exists(root / "server/deltas"));
    EXPECT_FALSE(kxtest::Exists(root / "server/2.zip"));
    // Zero, values above 19, negatives, non-numbers and the empty string are each refused with
    // exit 1.
    for (const char* level : {"0", "20", "abc", "-3", ""}) {
        SCOPED_TRACE(level);
        r = Mkpatch("r1", "r2", 2, {"--deltas", "--delta-level", level});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("a whole number from 1 to 19"), std::string::npos) << r.err;
    }
    // --delta-level without --deltas is a usage error, and nothing is published.
    r = Mkpatch("r1", "r2", 2, {"--delta-level", "3"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_FALSE(kxtest::Exists(root / "server/2.zip"));
    // A link in OLD is never a delta's base: said as such, not as missing.
    kxtest::WriteFile(root / "l1/kx.exe", kxtest::RandomBytes(300000, 12));
    // link.exe is a relative symlink to kx.exe. copy_symlinks keeps it a link in l2, and only
    // kx.exe is edited there.
    fs::create_symlink("kx.exe", root / "l1/link.exe");
    fs::copy(root / "l1", root / "l2",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    kxtest::WriteFile(root / "l2/kx.exe", Edited(kxtest::ReadFile(root / "l1/kx.exe"), 5, 13));
    // This uses its own server folder and a dry run, so the shared root/server is untouched.
    r = Tool({"mkpatch", root / "l1", root / "l2", root / "lserver", "--revision", "1", "--deltas",
              "--dry-run"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("no delta for link.exe: OLD holds it as a link, and links get no delta"),
              std::string::npos)
        << r.out;
}

// A revision is made once: launchers and caches may hold its files. --force
// passes the order of revisions, never a remake, and stale deltas of an
// earlier making stop mkpatch; a revision withdrawn by the guide's steps
// before anyone fetched it is made again whole, signed.
TEST_F(DeltaTool, ARevisionIsMadeOnceUnlessWithdrawn) {
    // Revisions 1 and 2 are published normally before each attempt to remake 2 with --force.
    const std::string server = root / "server";
    const std::vector<std::string> sign{"--sign", root / "key.sec"};
    std::vector<std::string> withDeltas = sign;
    withDeltas.push_back("--deltas");
    ASSERT_EQ(Mkpatch("empty", "r1", 1, sign).exitCode, 0);
    ASSERT_EQ(Mkpatch("r1", "r2", 2, withDeltas).exitCode, 0);
    std::vector<std::string> forced = withDeltas;
    forced.push_back("--force");
    // What the publisher tries on the released revision 2: as it is, then
    // with its patch and deltas removed by hand (on a copy).
    fs::copy(server, root / "copy", fs::copy_options::recursive);
    // The copy loses revision 2's patch, deltas and table, leaving only its manifest lines, which
    // still mark it released.
    for (const char* name : {"2.zip", "deltas/2.zip", "deltas/2.txt", "tables/2.txt"})
        fs::remove(root / (std::string("copy/") + name));
    struct Case {
        std::string folder;
        const char* says;
    };
    // One row per server folder, each with the reason the tool must give.
    const Case cases[] = {
        {server, "2.zip exists already: it is released"},
        {root / "copy", "revision 2 is listed already: it is released"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // A refused run must leave the folder's names and its manifest exactly as they were.
        const auto before = kxtest::Names(c.folder);
        const std::string manifest = kxtest::ReadFile(c.folder + "/release_manifest.txt");
        std::vector<std::string> args{"mkpatch", root / "r1",  root / "r3",
                                      c.folder,  "--revision", "2"};
        args.insert(args.end(), forced.begin(), forced.end());
        auto r = Tool(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("publish the change as revision 3"), std::string::npos) << r.err;
        EXPECT_EQ(kxtest::Names(c.folder), before);
        EXPECT_EQ(kxtest::ReadFile(c.folder + "/release_manifest.txt"), manifest);
    }
    // A prepared revision withdrawn before any launcher saw the lists:
    // its lines and files removed, deltas forgotten at first.
    std::vector<std::string> prepared = withDeltas;
    prepared.push_back("--prepare");
    // The first prepared making of revision 3 succeeds; a second one is refused because 3.zip is
    // prepared and not yet released.
    ASSERT_EQ(Mkpatch("r2", "r3", 3, prepared).exitCode, 0);
    auto r = Mkpatch("r2", "r3", 3, prepared);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("3.zip exists already: it is prepared; release it"), std::string::npos)
        << r.err;
    // Emptying the prepare list and removing 3.zip and its table withdraws revision 3, while
    // deltas/3.zip and deltas/3.txt stay behind.
    kxtest::WriteFile(server + "/prepare_revision_v2.txt", "");
    for (const char* name : {"3.zip", "tables/3.txt"})
        fs::remove(server + "/" + name);
    // Even without --deltas, the leftover deltas/3.zip stops the remake, and no 3.zip appears.
    const std::vector<std::string> preparedPlain{"--sign", root / "key.sec", "--prepare"};
    r = Mkpatch("r2", "r3", 3, preparedPlain);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("deltas/3.zip exists already: left by an earlier making of revision 3"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(kxtest::Exists(server + "/3.zip"));
    for (const char* name : {"deltas/3.zip", "deltas/3.txt"})
        fs::remove(server + "/" + name);
    // With the leftovers gone, revision 3 is made whole: the prepare list names only 3.zip, and
    // the manifest lists no delta archive.
    r = Mkpatch("r2", "r3", 3, preparedPlain);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(kxtest::ReadFile(server + "/prepare_revision_v2.txt"), "3.zip\n");
    const auto manifest =
        CReleaseManifest::Parse(kxtest::ReadFile(server + "/release_manifest.txt"));
    ASSERT_TRUE(manifest);
    EXPECT_TRUE(manifest->Find("3.zip"));
    EXPECT_FALSE(manifest->Find("deltas/3.zip"));
    EXPECT_FALSE(kxtest::Exists(server + "/deltas/3.zip"));
}

} // namespace
