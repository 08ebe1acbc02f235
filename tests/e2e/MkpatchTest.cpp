// The publisher's side: patches made by kestrane-tool mkpatch from two trees,
// applied by the headless launcher, turn the old tree into the new one.
#include "PackUtil.h"
#include "Servers.h"
#include "TestUtil.h"
#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "source/nymPakZip.h"

#include <functional>
#include <gtest/gtest.h>
#include <random>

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

// A file of OLD that is a folder in NEW is told like a deleted one: no patch
// can remove the file that stands where the folder's files must go.
TEST_F(Mkpatch, AFileThatBecomesAFolderIsToldAsDeleted) {
    fs::remove(root / "new/same.txt");
    kxtest::WriteFile(root / "new/same.txt/inner.txt", "inner");
    auto r = kxtest::Run({kTool, "mkpatch", root / "old", root / "new", root / "server",
                          "--revision", "5", "--dry-run"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("deleted, which patches cannot carry: same.txt\n"), std::string::npos)
        << r.out;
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
        EXPECT_NE(r.out.find("left out, the launcher's own: " + std::string(name) + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("new file: " + std::string(name)), std::string::npos) << r.out;
    }
}

// A symbolic link in the new tree is a file of its own name: not one named
// after its target, which would leave the tree or pass for another file.
TEST_F(Mkpatch, ALinkedFileTravelsUnderItsOwnName) {
    kxtest::WriteFile(root / "shared/linked.txt", "linked");
    fs::create_symlink(root / "shared/linked.txt", root / "new/data/linked.txt");
    kxtest::WriteFile(root / "old/data/twin.txt", "twin");
    fs::create_symlink(root / "old/data/twin.txt", root / "new/data/twin link.txt");
    auto r = kxtest::Run({kTool, "mkpatch", root / "old", root / "new", root / "server",
                          "--revision", "5", "--dry-run"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("new file: data/linked.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("new file: data/twin link.txt\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(".."), std::string::npos) << r.out;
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
        // The zip layer's cause, naming the archive.
        EXPECT_NE(r.err.find("zip error "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(": " + pack + "\n"), std::string::npos) << r.err;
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
          "release_manifest.txt", "release_manifest.txt.minisig"})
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

} // namespace
