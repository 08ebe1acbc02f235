// The publisher's side: patches made by kestrane-tool mkpatch from two trees,
// applied by the headless launcher, turn the old tree into the new one.
#include "PackUtil.h"
#include "Servers.h"
#include "TestUtil.h"
#include "platform/Crypto.h"
#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "source/nymPakZip.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string kTool = KX_TOOL_BINARY;

// 400 kB that deflate cannot shrink: the patch needs several volumes.
std::string Noise() {
    return kxtest::RandomBytes(400000, 9);
}

void Pack(const std::string& pack, const std::string& folder) {
    auto r = kxtest::Run({kTool, "qar", "create", pack, folder});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Files and, for pack archives, their live entries (order left out).
std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file())
            continue;
        const std::string rel = fs::relative(e.path(), root).string();
        if (rel.ends_with(".qar")) {
            out[rel] = kxtest::PackLiveText(e.path().string());
        } else {
            out[rel] = kxtest::ReadFile(e.path().string());
        }
    }
    return out;
}

class Mkpatch : public ::testing::Test {
protected:
    void SetUp() override {
        auto w = [&](const std::string& rel, const std::string& text) {
            kxtest::WriteFile(root / rel, text);
        };
        w("old/same.txt", "same");
        w("old/data/changed.bin", std::string(100000, 'o'));
        w("old/Data/Mixed.TXT", "mixed 1");
        w("old/gone.txt", "the publisher removed me");
        w("p/old/kx/a.txt", "a1");
        w("p/old/kx/b.txt", "b1");
        w("p/old/kx/keep.txt", "keep");
        Pack(root / "old/kx/x.qar", root / "p/old");
        Pack(root / "old/kx/same.qar", root / "p/old");
        fs::copy(root / "old", root / "new", fs::copy_options::recursive);
        fs::remove(root / "new/gone.txt");
        w("new/data/changed.bin", std::string(100000, 'n'));
        w("new/Data/Mixed.TXT", "mixed 2");
        w("new/data/sub/added.txt", "added");
        w("p/new/kx/a.txt", "a2"); // replaced
        w("p/new/kx/b.txt", "b1"); // unchanged
        w("p/new/kx/keep.txt", "keep");
        w("p/new/kx/Sub/C.TXT", "c new"); // added
        Pack(root / "new/kx/x.qar", root / "p/new");
        Pack(root / "new/kx/fresh.qar", root / "p/new");
    }
    kxtest::TempDir root;
};

TEST_F(Mkpatch, DryRunWritesNothing) {
    fs::create_directories(root / "server");
    auto r = kxtest::Run({kTool, "mkpatch", root / "old", root / "new", root / "server",
                          "--revision", "5", "--dry-run"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("deleted, which patches cannot carry: gone.txt"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("pack archive kx/x.qar: 2 changed entries"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("patch 5.zip: "), std::string::npos);
    EXPECT_TRUE(kxtest::Names(root / "server").empty());
}

// A NEW tree copied from an installation holds the launcher's own files: they
// are left out, since every launcher refuses a patch that would write them.
TEST_F(Mkpatch, TheLaunchersOwnFilesAreLeftOut) {
    kxtest::WriteFile(root / "new/updater.config.xml", "<Config/>");
    kxtest::WriteFile(root / "new/kestrane-updater", "launcher");
    kxtest::WriteFile(root / "new/data/save.dat.backup", "a player's copy");
    auto r = kxtest::Run({kTool, "mkpatch", root / "old", root / "new", root / "server",
                          "--revision", "5", "--dry-run"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char* name : {"updater.config.xml", "kestrane-updater", "data/save.dat.backup"}) {
        EXPECT_NE(r.out.find("left out, the launcher's own: " + std::string(name)),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("new file: " + std::string(name)), std::string::npos) << r.out;
    }
}

// A symbolic link in the new tree is a file of its own name: not one named
// after its target, which would leave the tree or pass for another file.
// Links out of NEW travel only with --follow-links.
TEST_F(Mkpatch, ALinkedFileTravelsUnderItsOwnName) {
    kxtest::WriteFile(root / "shared/linked.txt", "linked");
    fs::create_symlink(root / "shared/linked.txt", root / "new/data/linked.txt");
    kxtest::WriteFile(root / "old/data/twin.txt", "twin");
    fs::create_symlink(root / "old/data/twin.txt", root / "new/data/twin link.txt");
    auto r = kxtest::Run({kTool, "mkpatch", root / "old", root / "new", root / "server",
                          "--revision", "5", "--dry-run", "--follow-links"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("new file: data/linked.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("new file: data/twin link.txt\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(".."), std::string::npos) << r.out;
}

// What NEW holds that is no file of its own is named: a link out of NEW is
// refused (it would publish what it points at), folder links, FIFOs and
// dangling links are skipped with a word, a link inside NEW travels, and a
// name the launcher stages under is left out with a word.
TEST_F(Mkpatch, LinksOutOfNewAreRefusedAndSkippedEntriesNamed) {
    fs::create_symlink("/etc/passwd", root / "new/data/passwd_link");
    fs::create_directories(root / "shared");
    fs::create_directory_symlink(root / "shared", root / "new/linked folder");
    fs::create_symlink(root / "new/nothing", root / "new/dangling");
    ASSERT_EQ(mkfifo((root / "new/pipe").c_str(), 0600), 0);
    fs::create_symlink("../same.txt", root / "new/data/alias.txt");
    kxtest::WriteFile(root / "new/data/save.backup", "a player's save");
    const std::vector<std::string> base{kTool,           "mkpatch",    root / "old", root / "new",
                                        root / "server", "--revision", "5"};
    auto refused = kxtest::Run(base);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("data/passwd_link: a link to /etc/passwd, outside NEW: refused"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(kxtest::Exists(root / "server/5.zip"));

    std::vector<std::string> follow = base;
    follow.push_back("--follow-links");
    auto made = kxtest::Run(follow);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    for (const char* said : {"new file: data/passwd_link\n", "new file: data/alias.txt\n",
                             "linked folder: skipped: a link to a folder",
                             "dangling: skipped: a link to nothing\n", "pipe: skipped: a FIFO\n"})
        EXPECT_NE(made.out.find(said), std::string::npos) << said << "\n" << made.out;
    EXPECT_NE(made.out.find("left out, the launcher's own: data/save.backup\n"), std::string::npos)
        << made.out;
    auto listed = kxtest::Run({kTool, "zip", "list", root / "server/5.zip"});
    EXPECT_EQ(listed.out.find("pipe"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("linked folder"), std::string::npos) << listed.out;
}

// A failing disk returns one read of NEW wrong. Every file that travels is
// read for the table and again for the patch: the two must agree, so that a
// patch never ships with bytes its own table does not describe.
TEST_F(Mkpatch, AReadReturnedWrongNeverShipsAMismatchedPatch) {
    const std::string real = std::string(100000, 'n');
    const auto digest = nym::Sha256File(root / "new/data/changed.bin");
    ASSERT_TRUE(digest);
    const std::string line =
        "file 5.zip 100000 " + nym::HexEncode(digest->data(), 32) + " data/changed.bin\n";
    bool refused = false;
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        const std::string server = root / ("server" + std::to_string(n));
        auto r = kxtest::Run(
            {kTool, "mkpatch", root / "old", root / "new", server, "--revision", "5"},
            {{"LD_PRELOAD", KX_READ_FAULT_LIBRARY}, {"KX_READ_FAULT_AT", std::to_string(n)}});
        if (r.exitCode != 0) {
            refused = refused ||
                      r.err.find("data/changed.bin: read differently twice") != std::string::npos;
            EXPECT_FALSE(kxtest::Exists(server + "/5.zip"));
            EXPECT_FALSE(kxtest::Exists(server + "/.5.zip.part"));
            continue;
        }
        const std::string out = root / ("out" + std::to_string(n));
        ASSERT_EQ(kxtest::Run({kTool, "zip", "extract", server + "/5.zip", out}).exitCode, 0);
        EXPECT_TRUE(kxtest::ReadFile(out + "/data/changed.bin") == real);
        EXPECT_NE(kxtest::ReadFile(server + "/tables/5.txt").find(line), std::string::npos);
    }
    EXPECT_TRUE(refused);
}

// Odd option values are refused with their reason, never with the usage
// alone; file errors are status 3.
TEST_F(Mkpatch, OddValuesAreRefusedWithTheirReason) {
    fs::create_directories(root / "server");
    kxtest::WriteFile(root / "server/6.zip", "made before");
    auto keygen =
        kxtest::Run({kTool, "keygen", root / "key.pub", root / "key.sec", "--no-password"});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
    const std::vector<std::string> base{kTool, "mkpatch", root / "old", root / "new",
                                        root / "server"};
    const struct {
        std::vector<std::string> extra;
        int exitCode;
        std::string said;
    } cases[] = {
        {{"--revision", "-1"}, 1, "--revision \"-1\": not a whole number"},
        {{"--revision", "abc"}, 1, "--revision \"abc\": not a whole number"},
        {{"--revision", " 6"}, 1, "--revision \" 6\": not a whole number"},
        {{"--revision", "\xef\xbc\x96"}, 1, "not a whole number"},
        {{"--revision", "0"}, 1, "out of range: from 1 to 2147483647"},
        {{"--revision", "2147483648"}, 1, "out of range: from 1 to 2147483647"},
        {{"--revision", "07"}, 1, "without leading zeros"},
        {{"--revision", "7", "--volume-size", "-1"}, 1, "--volume-size \"-1\": not a whole"},
        {{"--revision", "7", "--volume-size", "1024"}, 1, "from 65536 bytes"},
        {{"--revision", "7", "--sign", root / "key.sec", "--expires", "0"},
         1,
         "--expires \"0\": out of range"},
        {{"--revision", "7", "--sign", root / "key.sec", "--expires", "-5"}, 1, "out of range"},
        {{"--revision", "7", "--sign", root / "key.sec", "--expires", "abc"},
         1,
         "not a number of days"},
        {{"--revision", "7", "--sign", root / "key.sec", "--expires", "99999999999"},
         1,
         "out of range"},
        {{"--revision", "7", "--sign", root / "key.sec", "--expires", ""},
         1,
         "--expires \"\": not a number of days"},
        {{"--revision", "6", "--dry-run"}, 1, "6.zip exists already"},
        {{"--revision", "7", "--product", "live"}, 1, "only a signed release names its product"},
        {{"--revision", "7", "--sign", root / "key.sec", "--product", "a b"},
         1,
         "a name without blanks"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(args.back());
        auto r = kxtest::Run(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
    }
    auto sign = kxtest::Run(
        {kTool, "sign", root / "server/6.zip", "--key", root / "key.sec", "--expires", "abc"});
    EXPECT_EQ(sign.exitCode, 1);
    EXPECT_EQ(sign.err, "--expires \"abc\": not a number of days\n");

    auto missing = kxtest::Run(
        {kTool, "mkpatch", root / "old", root / "missing", root / "server", "--revision", "7"});
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_NE(missing.err.find("missing/: no such folder"), std::string::npos) << missing.err;
    // OLD is needed only where no release table of an earlier revision stands for it.
    auto noOld = kxtest::Run(
        {kTool, "mkpatch", root / "missing-old", root / "new", root / "server", "--revision", "7"});
    EXPECT_EQ(noOld.exitCode, 3);
    EXPECT_NE(noOld.err.find("missing-old/: no such folder (and no release table"),
              std::string::npos)
        << noOld.err;
    auto same = kxtest::Run({kTool, "mkpatch", root / "new", root / "new", root / "server",
                             "--revision", "7", "--dry-run"});
    EXPECT_EQ(same.exitCode, 0) << same.err;
    EXPECT_NE(same.err.find("warning: OLD and NEW are the same folder"), std::string::npos)
        << same.err;
}

// A patch on the server without a table (made by hand or by an older tool)
// is newer than the last table: NEW is compared with OLD, or what that patch
// changed and NEW changes back would be left out of the next patch.
TEST_F(Mkpatch, APatchWithoutATableMakesOldBeRead) {
    const std::string server = root / "server";
    fs::create_directories(root / "empty");
    auto r =
        kxtest::Run({kTool, "mkpatch", root / "empty", root / "old", server, "--revision", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = kxtest::Run({kTool, "mkpatch", root / "old", root / "new", server, "--revision", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    fs::remove(root / "server/tables/2.txt");
    // Revision 3 turns the tree of 2 back into the tree of 1.
    r = kxtest::Run({kTool, "mkpatch", root / "new", root / "old", server, "--revision", "3"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("changed file: data/changed.bin\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("changed file: Data/Mixed.TXT\n"), std::string::npos) << r.out;
}

// A changed entry of a pack archive that holds less than its recorded size
// is a damaged archive, not a shorter entry to publish.
TEST_F(Mkpatch, AnEntryShortOfItsSizeStopsThePatch) {
    kxtest::PatchRecords(root / "new/kx/x.qar", 22, [](uint32_t size) { return size + 5000; });
    auto r = kxtest::Run({kTool, "mkpatch", root / "old", root / "new", root / "server",
                          "--revision", "5", "--dry-run"});
    EXPECT_NE(r.exitCode, 0);
    // Enciphered entries are checked on the side as they are copied: the
    // size check there names the archive with the zip layer's cause.
    EXPECT_TRUE(r.err.find("shorter than its size") != std::string::npos ||
                r.err.find("zip error 10: " + root / "new/kx/x.qar") != std::string::npos)
        << r.err;
}

// Entries that do not travel in a delta are read for the table only: one
// that does not read whole and right is a damaged archive all the same,
// whether its archive is new or the entry unchanged by its directory record.
TEST_F(Mkpatch, AnEntryReadOnlyForTheTableIsCheckedToo) {
    const auto longer = [](const std::string& pack) {
        kxtest::PatchRecords(pack, 22, [](uint32_t size) { return size + 5000; });
    };
    const auto flipped = [](const std::string& pack) {
        std::string bytes = kxtest::ReadFile(pack);
        const size_t local = bytes.find("PK\x03\x04");
        ASSERT_NE(local, std::string::npos);
        const auto le16 = [&](size_t at) {
            return static_cast<size_t>(static_cast<unsigned char>(bytes[at])) |
                   static_cast<size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        };
        // The first byte after the encryption header.
        bytes[local + 30 + le16(local + 26) + le16(local + 28) + 12] ^= 0x55;
        kxtest::WriteFile(pack, bytes);
    };
    const struct {
        const char* pack;
        std::function<void(const std::string&)> damage;
    } cases[] = {{"fresh.qar", longer}, {"same.qar", flipped}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pack);
        const std::string pack = root / ("new/kx/" + std::string(c.pack));
        const std::string intact = kxtest::ReadFile(pack);
        c.damage(pack);
        auto r = kxtest::Run({kTool, "mkpatch", root / "old", root / "new", root / "server",
                              "--revision", "5", "--dry-run"});
        EXPECT_NE(r.exitCode, 0);
        // The zip layer's cause, naming the archive, then the cause in words.
        EXPECT_NE(r.err.find("zip error "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(": " + pack + ": "), std::string::npos) << r.err;
        kxtest::WriteFile(pack, intact);
    }
}

class MkpatchRoundTrip : public Mkpatch, public ::testing::WithParamInterface<bool> {};

TEST_P(MkpatchRoundTrip, TheLauncherTurnsOldIntoNew) {
    const bool split = GetParam();
    // Signed: the manifest must cover every volume the launcher fetches. The
    // split case signs with an unencrypted key made by minisign, as it is.
    auto keygen =
        split ? kxtest::Run({"/usr/bin/minisign", "-G", "-W", "-p", root / "key.pub", "-s",
                             root / "key.sec"})
              : kxtest::Run({kTool, "keygen", root / "key.pub", root / "key.sec", "--no-password"});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
    std::vector<std::string> args{kTool,        "mkpatch",       root / "old",
                                  root / "new", root / "server", "--revision",
                                  "5",          "--sign",        root / "key.sec"};
    if (split) {
        kxtest::WriteFile(root / "new/data/noise.bin", Noise());
        args.push_back("--volume-size");
        args.push_back("100000");
    }
    auto made = kxtest::Run(args);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    if (split) {
        // The launcher takes the manifest signed by minisign itself just as well.
        auto resigned = kxtest::Run({"/usr/bin/minisign", "-S", "-s", root / "key.sec", "-m",
                                     root / "server/release_manifest.txt"});
        ASSERT_EQ(resigned.exitCode, 0) << resigned.err;
        // Our reader takes the volumes as they are; unzip takes them once
        // Info-ZIP has joined them.
        EXPECT_EQ(kxtest::Run({kTool, "zip", "test", root / "server/5.zip"}).exitCode, 0);
        EXPECT_EQ(kxtest::ReadFile(root / "server/revisions_v2.txt").substr(0, 9), "5.z01_04\n");
        ASSERT_EQ(kxtest::Run(
                      {"/bin/sh", "-c",
                       "cd " + root / "server" + " && zip -FF 5.zip --out " + root / "joined.zip"})
                      .exitCode,
                  0);
        EXPECT_EQ(kxtest::Run({"/usr/bin/unzip", "-tq", root / "joined.zip"}).exitCode, 0);
    } else {
        EXPECT_EQ(kxtest::Run({"/usr/bin/unzip", "-tq", root / "server/5.zip"}).exitCode, 0);
        EXPECT_EQ(kxtest::ReadFile(root / "server/revisions_v2.txt"), "5.zip\n");
        // The delta's two changed entries are NEW's entries as they are
        // stored, byte for byte (their encryption headers included).
        const char stored[] = R"(import io, sys, zipfile, zlib
def bodies(data):
    out = []
    for i in zipfile.ZipFile(io.BytesIO(data)).infolist():
        o = i.header_offset
        body = o + 30 + int.from_bytes(data[o+26:o+28], "little") + int.from_bytes(data[o+28:o+30], "little")
        out.append(zlib.crc32(data[body:body + i.compress_size]))
    return out
patch = zipfile.ZipFile(sys.argv[1])
delta = bodies(patch.read([n for n in patch.namelist() if n.replace("\\", "/").endswith("/x.qar")][0]))
print(len(delta), set(delta) <= set(bodies(open(sys.argv[2], "rb").read())))
)";
        auto bodies = kxtest::Run({"/usr/bin/env", "python3", "-c", stored, root / "server/5.zip",
                                   root / "new/kx/x.qar"});
        EXPECT_EQ(bodies.out, "2 True\n") << bodies.err;
    }
    EXPECT_EQ(kxtest::ReadFile(root / "server/QAR_FOLDER/qar_file_list.txt"),
              "5\n5.zip/kx/fresh.qar\n5.zip/kx/same.qar\n5.zip/kx/x.qar\n");
    // The first mkpatch leaves all three lists: launchers can use the folder as it is.
    EXPECT_EQ(kxtest::ReadFile(root / "server/prepare_revision_v2.txt"), "");
    kxtest::NginxServer server(root / "server", root / "nginx");
    const std::string publicKey = kxtest::ReadFile(root / "key.pub");

    const std::string install = root / "install/";
    fs::copy(root / "old", install, fs::copy_options::recursive);
    fs::copy_file(KX_UPDATER_BINARY, install + "kestrane-updater");
    kxtest::WriteFile(
        install + "updater.config.xml",
        kxtest::ConfigXml({{"Revisions", server.Url()},
                           {"ReleaseKey", publicKey.substr(publicKey.find('\n') + 1, 56)}}));
    kxtest::WriteFile(install + "updater.revision.txt", "4");
    fs::create_directories(root / "run");
    auto r = kxtest::Run({install + "kestrane-updater"},
                         {{"XDG_RUNTIME_DIR", root / "run"},
                          {"XDG_CONFIG_HOME", root / "cfg"},
                          {"DISPLAY", ""},
                          {"WAYLAND_DISPLAY", ""},
                          {"KESTRANE_START_PAUSE_MS", "0"}},
                         60);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    auto expected = Tree(root / "new");
    expected["gone.txt"] = "the publisher removed me"; // patches cannot delete
    auto got = Tree(install);
    for (const char* launcherFile :
         {"kestrane-updater", "updater.config.xml", "updater.option.xml", "updater.revision.txt",
          "revisions_v2.txt", "prepare_revision_v2.txt", "qar_file_list.txt",
          "release_manifest.txt", "release_manifest.txt.minisig", "updater.serial.txt"})
        got.erase(launcherFile);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(kxtest::ReadFile(install + "updater.revision.txt"), "5");
}

INSTANTIATE_TEST_SUITE_P(Patches, MkpatchRoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Split" : "Whole"; });

TEST_F(Mkpatch, VolumeNumbersMayHoldTheRevisionNumber) {
    kxtest::WriteFile(root / "new/data/noise.bin", Noise());
    // Revision 4 split into four volumes is listed as 4.z01_04: only the
    // leading revision is taken off before the range is read.
    auto r = kxtest::Run({kTool, "mkpatch", root / "old", root / "new", root / "server",
                          "--revision", "4", "--volume-size", "100000"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(kxtest::ReadFile(root / "server/revisions_v2.txt"), "4.z01_04\n4.zip\n");
    for (const char* name : {"4.z01", "4.z02", "4.z03", "4.z04", "4.zip"})
        EXPECT_TRUE(kxtest::Exists(root / "server" + "/" + name)) << name;
}

// kestrane-tool serve prints the address only once nginx listens, for a
// folder whose path holds a space, quotes and a non-ASCII name; a port in
// use ends it with nginx's reason and a non-zero status.
TEST(KestraneToolServe, ListensOrSaysWhyNot) {
    kxtest::TempDir dir;
    const std::string folder = dir / "a \"patch\" f\xc3\xb6lder; {x}";
    kxtest::WriteFile(folder + "/revisions_v2.txt", "1.zip\n");
    const std::string out = dir / "serve.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string port = std::to_string(kxtest::FreePort());
    std::vector<std::string> argv{kTool, "serve", folder, "--port", port};
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Stopped by its id whatever happens below (it stops its nginx).
    struct Stop {
        pid_t& pid;
        ~Stop() {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    } stop{pid};
    // The address line appears once nginx answers: read it, then ask nginx.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (kxtest::ReadFile(out).find("Press Ctrl-C") == std::string::npos &&
           std::chrono::steady_clock::now() < limit && waitpid(pid, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(kxtest::ReadFile(out).find("http://127.0.0.1:" + port + "/\n"), std::string::npos)
        << kxtest::ReadFile(out);
    auto fetched = kxtest::Run(
        {kTool, "fetch", "http://127.0.0.1:" + port + "/revisions_v2.txt", dir / "got.txt"});
    EXPECT_EQ(fetched.exitCode, 0) << fetched.err;
    EXPECT_EQ(kxtest::ReadFile(dir / "got.txt"), "1.zip\n");

    // The same port again: nginx cannot bind it, and the tool says why.
    auto second = kxtest::Run({kTool, "serve", folder, "--port", port}, {}, 120);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("Address already in use"), std::string::npos) << second.err;
    EXPECT_EQ(second.out.find("Revisions URL"), std::string::npos) << second.out;

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto after = kxtest::Run(
        {kTool, "fetch", "http://127.0.0.1:" + port + "/revisions_v2.txt", dir / "after.txt"});
    EXPECT_NE(after.exitCode, 0) << "nginx still answers";

    auto odd = kxtest::Run({kTool, "serve", folder, "--port", "99999"});
    EXPECT_EQ(odd.exitCode, 1);
    EXPECT_NE(odd.err.find("--port \"99999\": not a port number"), std::string::npos) << odd.err;
}

} // namespace

namespace {

// Every file of a server folder with its bytes: a refused command leaves it so.
std::map<std::string, std::string> Folder(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            out[fs::relative(e.path(), folder).string()] = kxtest::ReadFile(e.path().string());
    return out;
}

kxtest::RunResult Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return kxtest::Run(argv);
}

// A name that is a file on one side and a folder on the other cannot travel:
// no patch deletes the old one, which would stand in the way at every update
// on players' machines. mkpatch refuses it whatever else it is asked, with OLD
// read or known from the previous release table, and writes nothing.
TEST_F(Mkpatch, AFileThatBecomesAFolderOrBackIsRefused) {
    ASSERT_EQ(kxtest::Run({kTool, "keygen", root / "key.pub", root / "key.sec", "--no-password"})
                  .exitCode,
              0);
    kxtest::WriteFile(root / "f/file/data/thing", "a file");
    kxtest::WriteFile(root / "f/file/data/big.bin", std::string(100000, 'a'));
    kxtest::WriteFile(root / "f/folder/data/thing/inner.txt", "inner");
    kxtest::WriteFile(root / "f/folder/data/big.bin", std::string(100000, 'b'));
    // Players' launchers find files without regard to letter case.
    kxtest::WriteFile(root / "f/Folder/data/Thing/inner.txt", "inner");
    kxtest::WriteFile(root / "f/Folder/data/big.bin", std::string(100000, 'c'));
    kxtest::WriteFile(root / "f/Parent/Data", "a file");
    kxtest::WriteFile(root / "f/Parent/big.bin", std::string(100000, 'd'));
    kxtest::WriteFile(root / "f/twins/data/thing", "one");
    kxtest::WriteFile(root / "f/twins/data/THING", "two");
    fs::create_directories(root / "f/empty");
    struct Direction {
        const char* from;
        const char* to;
        const char* says;
    };
    const Direction directions[] = {
        {"file", "folder",
         "data/thing: a file in OLD, a folder holding data/thing/inner.txt in NEW: refused"},
        {"folder", "file",
         "data/thing: a folder holding data/thing/inner.txt in OLD, a file in NEW: refused"},
        {"file", "Folder",
         "data/thing: a file in OLD, a folder holding data/Thing/inner.txt in NEW: refused"},
        {"Parent", "folder", "Data: a file in OLD, a folder holding data/big.bin in NEW: refused"},
        {"file", "twins", "data/THING and data/thing differ only in letter case in NEW: refused"},
    };
    const std::vector<std::vector<std::string>> options = {
        {}, {"--deltas"}, {"--sign", root / "key.sec"}, {"--prepare"}, {"--dry-run"}};
    for (const Direction& d : directions) {
        for (const bool fromTable : {false, true}) {
            const std::string server =
                root / ("f/server/" + std::string(d.from) + "-" + d.to + std::to_string(fromTable));
            if (fromTable) {
                auto r =
                    kxtest::Run({kTool, "mkpatch", root / "f/empty",
                                 root / ("f/" + std::string(d.from)), server, "--revision", "1"});
                ASSERT_EQ(r.exitCode, 0) << r.err;
            }
            const auto before = fromTable ? Folder(server) : std::map<std::string, std::string>{};
            for (const auto& extra : options) {
                SCOPED_TRACE(std::string(d.from) + (fromTable ? " table " : " ") +
                             (extra.empty() ? "" : extra[0]));
                std::vector<std::string> args{kTool,
                                              "mkpatch",
                                              root / ("f/" + std::string(d.from)),
                                              root / ("f/" + std::string(d.to)),
                                              server,
                                              "--revision",
                                              "2"};
                args.insert(args.end(), extra.begin(), extra.end());
                auto r = kxtest::Run(args);
                EXPECT_EQ(r.exitCode, 1) << r.out;
                EXPECT_NE(r.err.find(d.says), std::string::npos) << r.err;
                if (fromTable)
                    EXPECT_EQ(Folder(server), before);
                else
                    EXPECT_FALSE(kxtest::Exists(server));
            }
        }
    }
    // A folder left empty holds nothing in the way: the old file is told
    // as deleted, as any file missing from NEW.
    fs::remove(root / "f/folder/data/thing/inner.txt");
    auto r = kxtest::Run({kTool, "mkpatch", root / "f/file", root / "f/folder", root / "f/server",
                          "--revision", "5", "--dry-run"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("deleted, which patches cannot carry: data/thing\n"), std::string::npos)
        << r.out;
}

// A revision number below one already offered would never reach a player
// past that one; one above 2147483647 is negative in launchers that keep it
// signed.
TEST_F(Mkpatch, RevisionsMustGrowAndFit) {
    const std::string server = root / "server";
    auto r = Tool({"mkpatch", root / "old", root / "new", server, "--revision", "7"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct Case {
        std::vector<std::string> extra;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {{"--revision", "6"}, 1, "revision 6 is not above revision 7 in revisions_v2.txt"},
        {{"--revision", "7", "--prepare"}, 1, "7.zip exists already"},
        {{"--revision", "7", "--dry-run"}, 1, "7.zip exists already"},
        {{"--revision", "2147483648"}, 1, "from 1 to 2147483647, the largest that launchers keep"},
        {{"--revision", "2147483647", "--dry-run"}, 0, ""},
    };
    const auto before = Folder(server);
    for (const Case& c : cases) {
        std::vector<std::string> args{"mkpatch", root / "old", root / "new", server};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(c.extra[1]);
        r = Tool(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(Folder(server), before);
    }
    // A publisher who means it says so, and is warned.
    r = Tool({"mkpatch", root / "old", root / "new", server, "--revision", "6", "--force"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("warning: revision 6 is not above revision 7"), std::string::npos)
        << r.err;
    EXPECT_EQ(kxtest::ReadFile(server + "/revisions_v2.txt"), "7.zip\n6.zip\n");
}

// A signed folder changes only as a whole: lists, patches and a manifest
// that matches them, or nothing at all.
TEST_F(Mkpatch, NothingLeavesASignedFolderInconsistent) {
    ASSERT_EQ(Tool({"keygen", root / "key.pub", root / "key.sec", "--no-password"}).exitCode, 0);
    const std::string server = root / "server";
    auto r = Tool({"mkpatch", root / "old", root / "new", server, "--revision", "5", "--sign",
                   root / "key.sec"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    kxtest::WriteFile(root / "newer/data/x.txt", "x");
    const std::vector<std::string> next{"mkpatch", root / "new", root / "newer",
                                        server,    "--revision", "6"};
    struct Case {
        const char* name;
        bool hidePatch; // 5.zip missing from the folder
        std::vector<std::string> args;
        const char* says;
    };
    std::vector<std::string> signedNext = next;
    signedNext.insert(signedNext.end(), {"--sign", root / "key.sec"});
    const Case cases[] = {
        {"mkpatch without --sign", false, next, "give --sign SECRET"},
        {"mkpatch, a listed patch missing", true, signedNext,
         "5.zip is named by the lists but missing"},
        {"sign, a listed patch missing",
         true,
         {"sign", server + "/release_manifest.txt", "--key", root / "key.sec"},
         "5.zip is named by the lists but missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hidePatch)
            fs::rename(server + "/5.zip", root / "5.zip");
        const auto before = Folder(server);
        r = Tool(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(Folder(server), before);
        if (c.hidePatch)
            fs::rename(root / "5.zip", server + "/5.zip");
    }
}

// A revision offered ahead is released with the tool, or by moving its line
// by hand and signing again: either way the manifest matches the folder and
// a player gets the revision.
TEST_F(Mkpatch, APreparedRevisionIsReleased) {
    ASSERT_EQ(Tool({"keygen", root / "key.pub", root / "key.sec", "--no-password"}).exitCode, 0);
    // What the same revision released at once writes, to compare with.
    auto r = Tool({"mkpatch", root / "old", root / "new", root / "direct", "--revision", "5"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const bool byHand : {false, true}) {
        SCOPED_TRACE(byHand ? "by hand" : "release");
        const std::string server = root / (byHand ? "hand" : "tool");
        std::vector<std::string> mkpatch{"mkpatch", root / "old",    root / "new",
                                         server,    "--revision",    "5",
                                         "--sign",  root / "key.sec"};
        mkpatch.push_back("--prepare");
        r = Tool(mkpatch);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(kxtest::ReadFile(server + "/prepare_revision_v2.txt"), "5.zip\n");
        // The same command without --prepare cannot release it, and says how.
        mkpatch.pop_back();
        r = Tool(mkpatch);
        EXPECT_EQ(r.exitCode, 1);
        if (byHand) {
            kxtest::WriteFile(server + "/prepare_revision_v2.txt", "");
            kxtest::WriteFile(server + "/revisions_v2.txt", "5.zip\n");
            r = Tool({"sign", server + "/release_manifest.txt", "--key", root / "key.sec"});
            ASSERT_EQ(r.exitCode, 0) << r.err;
        } else {
            EXPECT_NE(r.err.find("release it with kestrane-tool release"), std::string::npos)
                << r.err;
            r = Tool({"release", server, "5"});
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find("give --key SECRET"), std::string::npos) << r.err;
            r = Tool({"release", server, "5", "--key", root / "key.sec"});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(kxtest::ReadFile(server + "/revisions_v2.txt"), "5.zip\n");
            EXPECT_EQ(kxtest::ReadFile(server + "/prepare_revision_v2.txt"), "");
            EXPECT_EQ(kxtest::ReadFile(server + "/QAR_FOLDER/qar_file_list.txt"),
                      kxtest::ReadFile(root / "direct/QAR_FOLDER/qar_file_list.txt"));
            r = Tool({"release", server, "5", "--key", root / "key.sec"});
            EXPECT_EQ(r.exitCode, 1);
        }
        kxtest::NginxServer nginx(server, root / "nginx");
        const std::string install = root / (byHand ? "install-hand/" : "install-tool/");
        fs::copy(root / "old", install, fs::copy_options::recursive);
        fs::copy_file(KX_UPDATER_BINARY, install + "kestrane-updater");
        const std::string publicKey = kxtest::ReadFile(root / "key.pub");
        kxtest::WriteFile(
            install + "updater.config.xml",
            kxtest::ConfigXml({{"Revisions", nginx.Url()},
                               {"ReleaseKey", publicKey.substr(publicKey.find('\n') + 1, 56)}}));
        kxtest::WriteFile(install + "updater.revision.txt", "4");
        r = kxtest::Run({install + "kestrane-updater"}, kxtest::HeadlessLauncherEnv(root.Path()),
                        60);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(kxtest::ReadFile(install + "updater.revision.txt"), "5");
    }
}

} // namespace
