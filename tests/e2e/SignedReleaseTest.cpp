// Signed releases against real nginx: a release set made and signed by
// kestrane-tool, then tampered with as a hostile server or mirror would.
#include "Servers.h"
#include "TestUtil.h"
#include "updater/formats/Minisign.h"
#include "updater/formats/ReleaseManifest.h"

#include <ctime>
#include <functional>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const std::string kTool = KX_TOOL_BINARY;

class SignedRelease : public ::testing::Test {
protected:
    void SetUp() override {
        kxtest::WriteFile(root / "old/data/a.txt", "a1");
        kxtest::WriteFile(root / "new/data/a.txt", "a2");
        kxtest::WriteFile(root / "new/release/kx.sh", "the new game");
        Tool({"keygen", root / "key.pub", root / "key.sec", "--no-password"});
        Tool({"keygen", root / "other.pub", root / "other.sec", "--no-password"});
        // Serial 1 as mkpatch made it; the good set is the same re-signed (serial 2).
        Tool({"mkpatch", root / "old", root / "new", root / "serial1", "--revision", "6", "--sign",
              root / "key.sec"});
        fs::copy(root / "serial1", root / "good", fs::copy_options::recursive);
        Tool({"sign", root / "good/release_manifest.txt", "--key", root / "key.sec"});
        releaseKey = kxtest::ReadFile(root / "key.pub");
        releaseKey = releaseKey.substr(releaseKey.find('\n') + 1);
        releaseKey.pop_back();
    }
    void Tool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kTool};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = kxtest::Run(argv);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // The server folder holds a copy of a set.
    void Serve(const std::string& folder, const std::string& set) {
        fs::remove_all(folder);
        fs::copy(root / set, folder, fs::copy_options::recursive);
    }
    // A fresh installation at revision 5 that trusts the key.
    void Install(const std::string& revisions, const std::string& mirrors = "") {
        fs::remove_all(root / "install");
        fs::remove_all(root / "cfg");
        fs::create_directories(root / "run");
        fs::copy(root / "old", root / "install", fs::copy_options::recursive);
        fs::copy_file(KX_UPDATER_BINARY, root / "install/kestrane-updater");
        kxtest::WriteFile(root / "install/updater.revision.txt", "5");
        std::map<std::string, std::string> config{{"Revisions", revisions},
                                                  {"ReleaseKey", releaseKey}};
        if (!mirrors.empty())
            config["Mirrors"] = mirrors;
        kxtest::WriteFile(root / "install/updater.config.xml", kxtest::ConfigXml(config));
    }
    kxtest::RunResult Start() {
        return kxtest::Run({root / "install/kestrane-updater"},
                           kxtest::HeadlessLauncherEnv(root.Path()), 60);
    }
    void ExpectOldInstallation() {
        EXPECT_EQ(kxtest::ReadFile(root / "install/data/a.txt"), "a1");
        EXPECT_FALSE(kxtest::Exists(root / "install/release/kx.sh"));
        EXPECT_EQ(kxtest::ReadFile(root / "install/updater.revision.txt"), "5");
    }
    void ExpectNewInstallation() {
        EXPECT_EQ(kxtest::ReadFile(root / "install/data/a.txt"), "a2");
        EXPECT_EQ(kxtest::ReadFile(root / "install/release/kx.sh"), "the new game");
        EXPECT_EQ(kxtest::ReadFile(root / "install/updater.revision.txt"), "6");
    }
    // Re-signs a manifest of the server folder with the key, after a change.
    void Resign(const std::string& folder, const std::function<void(CReleaseManifest&)>& change,
                const std::string& secret) {
        auto manifest = CReleaseManifest::Parse(kxtest::ReadFile(folder + "/release_manifest.txt"));
        ASSERT_TRUE(manifest);
        change(*manifest);
        kxtest::WriteFile(folder + "/release_manifest.txt", manifest->Text());
        nymSign::CSecretKey key;
        ASSERT_EQ(key.Parse(kxtest::ReadFile(secret), nullptr), nymSign::CSecretKey::Load::ok);
        kxtest::WriteFile(folder + "/release_manifest.txt.minisig",
                          nymSign::Sign(key, manifest->Text(), "test", "test").FileText());
    }
    static void FlipByte(const std::string& path, size_t at) {
        std::string bytes = kxtest::ReadFile(path);
        bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
        kxtest::WriteFile(path, bytes);
    }
    kxtest::TempDir root;
    std::string releaseKey;
};

TEST_F(SignedRelease, HostileServersInstallNothing) {
    const std::string server = root / "server";
    struct Case {
        const char* name;
        std::function<void()> tamper;
        std::string message;
    };
    const Case cases[] = {
        {"flipped byte in a patch", [&] { FlipByte(server + "/6.zip", 40); },
         "A file from the patch server does not match the signed release. Nothing of its "
         "revision was installed.\n\n6.zip (975)\n"},
        {"another valid zip in its place",
         [&] {
             kxtest::WriteFile(root / "evil/data/a.txt", "evil");
             ASSERT_TRUE(kxtest::ZipFolder(root / "evil", server + "/6.zip"));
         },
         "signed release. Nothing of its revision was installed.\n\n6.zip (975)\n"},
        {"added line in the history",
         [&] {
             kxtest::WriteFile(server + "/revisions_v2.txt",
                               kxtest::ReadFile(server + "/revisions_v2.txt") + "7.zip\n");
         },
         "installed.\n\nrevisions_v2.txt (975)\n"},
        {"altered manifest",
         [&] {
             std::string text = kxtest::ReadFile(server + "/release_manifest.txt");
             text.replace(text.find("serial 2"), 8, "serial 9");
             kxtest::WriteFile(server + "/release_manifest.txt", text);
         },
         "The release on the patch server is not signed by the publisher. Nothing was "
         "installed.\n\nrelease_manifest.txt (972)\n"},
        {"signature by another key",
         [&] {
             Resign(
                 server, [](CReleaseManifest&) {}, root / "other.sec");
         },
         "not signed by the publisher. Nothing was installed.\n\nrelease_manifest.txt (972)\n"},
        {"no signature", [&] { fs::remove(server + "/release_manifest.txt.minisig"); },
         "The patch server offers no signed release. Nothing was "
         "installed.\n\nrelease_manifest.txt (971)\n"},
        {"older manifest",
         [&] {
             // This installation took serial 2 before (a release with nothing
             // to install); serial 1 is then refused.
             Resign(
                 server,
                 [&](CReleaseManifest& m) {
                     for (const char* list : {"revisions_v2.txt", "prepare_revision_v2.txt"}) {
                         kxtest::WriteFile(server + "/" + list, "");
                         m.files[list] = {0, nym::CSha256().Final()};
                     }
                 },
                 root / "key.sec");
             auto seed = Start();
             ASSERT_EQ(seed.exitCode, 0) << seed.err;
             Serve(server, "serial1");
         },
         "The patch server offers an older release than the one installed. Nothing was "
         "installed.\n\nrelease_manifest.txt (974)\n"},
        {"expired manifest",
         [&] {
             Resign(
                 server, [](CReleaseManifest& m) { m.expires = std::time(nullptr) - 60; },
                 root / "key.sec");
         },
         "The release on the patch server has expired. Nothing was "
         "installed.\n\nrelease_manifest.txt (973)\n"},
        {"patch longer than its size",
         [&] {
             kxtest::WriteFile(server + "/6.zip",
                               kxtest::ReadFile(server + "/6.zip") + std::string(5000, 'x'));
         },
         "signed release. Nothing of its revision was installed.\n\n6.zip (975)\n"},
        {"unsigned server",
         [&] {
             fs::remove(server + "/release_manifest.txt");
             fs::remove(server + "/release_manifest.txt.minisig");
         },
         "offers no signed release. Nothing was installed.\n\nrelease_manifest.txt (971)\n"},
    };
    Serve(server, "good");
    kxtest::NginxServer nginx(server, root / "nginx");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install(nginx.Url());
        Serve(server, "good");
        c.tamper();
        auto r = Start();
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
        ExpectOldInstallation();
        // The installation still opens and takes the good set.
        Serve(server, "good");
        r = Start();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ExpectNewInstallation();
    }
}

// The kept serial: a value that is no serial is a clear error naming the
// line (never read as 0, which lets older releases in, nor as "-1", which
// refuses every release), and a store lost with ~/.config still refuses an
// older release through the installation's copy.
TEST_F(SignedRelease, TheAcceptedSerialHoldsOrTheRunSaysWhatToDo) {
    const std::string server = root / "server";
    Serve(server, "good");
    kxtest::NginxServer nginx(server, root / "nginx");
    const std::string store = root / "cfg/kestrane/registry.ini";
    const auto setStored = [&](const std::string& value) {
        std::string text = kxtest::ReadFile(store);
        const size_t at = text.find('=', text.find("serial-"));
        text.replace(at + 1, text.find('\n', at) - at - 1, value);
        kxtest::WriteFile(store, text);
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string message;
    };
    const Case cases[] = {
        {"minus one", [&] { setStored("-1"); }, "=-1 (979)\n"},
        {"letters", [&] { setStored("abc"); }, "=abc (979)\n"},
        {"beyond 64 bits", [&] { setStored("99999999999999999999"); }, "9 (979)\n"},
        {"store lost, older release served",
         [&] {
             fs::remove_all(root / "cfg");
             Serve(server, "serial1");
         },
         "an older release than the one installed. Nothing was installed.\n\n"
         "release_manifest.txt (974)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install(nginx.Url());
        Serve(server, "good");
        const auto seed = Start();
        ASSERT_EQ(seed.exitCode, 0) << seed.err;
        c.change();
        const auto r = Start();
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
    }
}

// A Product key takes only releases whose manifest names that product: one
// key may sign a live and a test server without either taking the other's.
TEST_F(SignedRelease, AProductKeyTakesOnlyItsProductsReleases) {
    Tool({"mkpatch", root / "old", root / "new", root / "live", "--revision", "6", "--sign",
          root / "key.sec", "--product", "live"});
    const std::string server = root / "server";
    Serve(server, "live");
    kxtest::NginxServer nginx(server, root / "nginx");
    struct Case {
        const char* product; // "-": no Product key
        const char* set;
        int exitCode;
    };
    for (const Case& c : {Case{"live", "live", 0}, Case{"live", "good", 1}, Case{"test", "live", 1},
                          Case{"-", "live", 0}}) {
        SCOPED_TRACE(std::string(c.product) + " " + c.set);
        Install(nginx.Url());
        kxtest::WriteFile(
            root / "install/updater.config.xml",
            kxtest::ConfigXml(
                {{"Revisions", nginx.Url()}, {"ReleaseKey", releaseKey}, {"Product", c.product}}));
        Serve(server, c.set);
        const auto r = Start();
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.exitCode == 0) {
            ExpectNewInstallation();
        } else {
            EXPECT_TRUE(r.err.ends_with("release_manifest.txt (972)\n")) << r.err;
            ExpectOldInstallation();
        }
    }
}

TEST_F(SignedRelease, MirrorsServeWhatTheFirstAddressCannot) {
    Serve(root / "tampered", "good");
    FlipByte(root / "tampered/6.zip", 40);
    kxtest::NginxServer bad(root / "tampered", root / "nginx-bad");
    kxtest::NginxServer good(root / "good", root / "nginx-good");
    const std::string refused = "http://127.0.0.1:" + std::to_string(kxtest::FreePort()) + "/";
    // Publishers separate the addresses with spaces, and some with commas.
    for (const char* separator : {" ", ", ", ";"}) {
        SCOPED_TRACE(separator);
        Install(refused, bad.Url() + separator + good.Url());
        auto r = Start();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ExpectNewInstallation();
    }
}

TEST_F(SignedRelease, AHostileOrDeadFirstAddressLeavesTheMirrorsUseful) {
    // The patch, or the start of it, arrives wrong before the good mirror is
    // asked: the mirror must not resume those bytes into a failure. And an
    // address that stalls is waited for once, not once per file.
    kxtest::NginxServer good(root / "good", root / "nginx-good");
    const std::string log = root / "requests.log";
    kxtest::FaultServer fault(root / "good", log, 30);
    const std::string refused = "http://127.0.0.1:" + std::to_string(kxtest::FreePort()) + "/";
    struct Case {
        const char* name;
        std::string first;
        std::string leftover; // an earlier run's start of 6.zip
        bool askedOnce;       // the first address sees only the manifest's request
    };
    const Case cases[] = {
        {"first sends other bytes and closes", fault.Url() + "garbage-close/", "", false},
        {"first refuses, a wrong start on disk", refused, std::string(100, 'x'), false},
        {"first stalls", fault.Url() + "stall-headers/", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        Install(c.first, good.Url());
        if (!c.leftover.empty())
            kxtest::WriteFile(root / "install/6.zip", c.leftover);
        auto r = Start();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ExpectNewInstallation();
        if (c.askedOnce) {
            EXPECT_EQ(kxtest::ReadFile(log), "/stall-headers/release_manifest.txt -\n");
        }
    }
}

TEST_F(SignedRelease, AWrongPartialFileIsDeletedAndFetchedAgain) {
    // Left by an earlier run: the start of the patch, from somewhere else.
    Serve(root / "server", "good");
    kxtest::NginxServer nginx(root / "server", root / "nginx");
    Install(nginx.Url());
    kxtest::WriteFile(root / "install/6.zip", std::string(100, 'x'));
    auto r = Start();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ExpectNewInstallation();
}

TEST_F(SignedRelease, WithoutAKeyTheRunIsUnchecked) {
    // The publisher's key not configured: a tampered manifest is never read.
    Serve(root / "server", "good");
    FlipByte(root / "server/release_manifest.txt.minisig", 120);
    kxtest::NginxServer nginx(root / "server", root / "nginx");
    Install(nginx.Url());
    releaseKey.clear();
    kxtest::WriteFile(root / "install/updater.config.xml",
                      kxtest::ConfigXml({{"Revisions", nginx.Url()}}));
    auto r = Start();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ExpectNewInstallation();

    // Mirrors serve without a key too, when the first address cannot.
    Install("http://127.0.0.1:" + std::to_string(kxtest::FreePort()) + "/", nginx.Url());
    r = Start();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ExpectNewInstallation();
    EXPECT_NE(
        kxtest::ReadFile(root / "install/updater.config.xml").find("\"ReleaseKey\" Value=\"\""),
        std::string::npos);
}

} // namespace

namespace {

TEST_F(SignedRelease, AKeyThatIsNotAPublicKeyEndsTheRun) {
    Serve(root / "server", "good");
    kxtest::NginxServer nginx(root / "server", root / "nginx");
    releaseKey = "RWQ" + releaseKey.substr(4); // a changed algorithm tag
    Install(nginx.Url());
    auto r = Start();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.ends_with("The release key in updater.config.xml is not valid. Reinstall "
                                "Kestrane!\n\nupdater.config.xml (976)\n"))
        << r.err;
    ExpectOldInstallation();
}

} // namespace
