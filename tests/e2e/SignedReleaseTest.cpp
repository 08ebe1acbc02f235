// Signed releases against real nginx: a release set made and signed by
// kestrane-tool, then tampered with as a hostile server or mirror would.
#include "Servers.h"
#include "TestUtil.h"
#include "updater/formats/Minisign.h"
#include "updater/formats/ReleaseManifest.h"

#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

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
        releaseKey = KeyLine(root / "key.pub");
    }
    // The base64 line of a public key file, as ReleaseKey takes it.
    static std::string KeyLine(const std::string& publicKeyFile) {
        std::string line = kxtest::ReadFile(publicKeyFile);
        line = line.substr(line.find('\n') + 1);
        line.pop_back();
        return line;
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
        std::map<std::string, std::string> config{
            {"Revisions", revisions}, {"ReleaseKey", releaseKey.empty() ? "-" : releaseKey}};
        if (!mirrors.empty())
            config["Mirrors"] = mirrors;
        kxtest::WriteFile(root / "install/updater.config.xml", kxtest::ConfigXml(config));
    }
    kxtest::RunResult Start(const std::string& install = "install") {
        return kxtest::Run({root / install + "/kestrane-updater"},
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
    // The server folder as a tool that published no content-named lists left it.
    void AsOlderTool(const std::string& folder) {
        Resign(
            folder,
            [](CReleaseManifest& m) {
                std::erase_if(m.files, [](const auto& f) { return f.first.starts_with("lists/"); });
            },
            root / "key.sec");
        fs::remove_all(folder + "/lists");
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
             // Under both of its names: the launcher falls back from one to the other.
             const auto manifest =
                 CReleaseManifest::Parse(kxtest::ReadFile(server + "/release_manifest.txt"));
             for (const std::string& name :
                  {std::string("revisions_v2.txt"), *manifest->ContentName("revisions_v2.txt")})
                 kxtest::WriteFile(server + "/" + name,
                                   kxtest::ReadFile(server + "/" + name) + "7.zip\n");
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

// No manifest because no server answers at all (refusing, or the address
// serves nothing): the player is told the server cannot be reached, not that
// it offers no signed release. Both ways the installation is untouched.
TEST_F(SignedRelease, AServerThatCannotBeReachedIsToldAsSuch) {
    Serve(root / "server", "good");
    kxtest::NginxServer nginx(root / "server", root / "nginx");
    const std::string addresses[] = {
        "http://127.0.0.1:" + std::to_string(kxtest::FreePort()) + "/",
        nginx.Url() + "no-such-folder/",
    };
    for (const std::string& address : addresses) {
        Install(address);
        auto r = Start();
        EXPECT_EQ(r.exitCode, 1) << address;
        EXPECT_TRUE(r.err.ends_with("\nFailedConnectServer (233)\n")) << address << r.err;
        ExpectOldInstallation();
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
    // A folder bound to a product is not rebound by a slip of the publisher's.
    const auto rebound =
        kxtest::Run({kTool, "mkpatch", root / "old", root / "new", root / "live", "--revision", "7",
                     "--sign", root / "key.sec", "--product", "test"});
    EXPECT_EQ(rebound.exitCode, 1);
    EXPECT_NE(rebound.err.find("bound to product \"live\""), std::string::npos) << rebound.err;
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

// A first address that redirects every request: the manifest, its signature,
// the lists and the patch come from where the redirects lead and are checked
// there as anywhere. One whose redirects are refused (a loop) fails as a dead
// address does, and the mirrors go on.
TEST_F(SignedRelease, RedirectsLeadToTheReleaseAndItsChecks) {
    Serve(root / "tampered", "good");
    FlipByte(root / "tampered/6.zip", 40);
    kxtest::NginxServer bad(root / "tampered", root / "nginx-bad");
    kxtest::NginxServer good(root / "good", root / "nginx-good");
    kxtest::WriteFile(root / "moved/redirects.txt",
                      "/loop/ 302 /loop/\n/bad/ 301 " + bad.Url() + "\n/late/ 302 " + good.Url() +
                          " body=150 delay=0.05\n/ 302 " + good.Url() + "\n");
    kxtest::FaultServer moved(root / "moved", root / "moved.log");
    const struct {
        const char* name;
        std::string first, mirrors;
        int exitCode;
        std::string ending;
    } cases[] = {
        {"moved to the release", moved.Url(), "", 0, ""},
        {"moved to a tampered copy", moved.Url() + "bad/", "", 1, "\n\n6.zip (975)\n"},
        {"a loop", moved.Url() + "loop/", "", 1, "\nFailedConnectServer (233)\n"},
        {"a loop, then a mirror", moved.Url() + "loop/", good.Url(), 0, ""},
        // A redirect's body that comes after its headers, from a mirror too.
        {"a loop, then a mirror that redirects", moved.Url() + "loop/", moved.Url() + "late/", 0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install(c.first, c.mirrors);
        const auto r = Start();
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.ending)) << r.err;
        if (c.exitCode == 0)
            ExpectNewInstallation();
        else
            ExpectOldInstallation();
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
    EXPECT_EQ(kxtest::ReadFile(root / "install/updater.config.xml").find("\"ReleaseKey\""),
              std::string::npos);
}

} // namespace

namespace {

TEST_F(SignedRelease, AKeyThatIsNotAPublicKeyEndsTheRun) {
    // Only a configuration without the key is unsigned: one that holds the
    // key with no key in it was meant to be signed and is broken.
    Serve(root / "server", "good");
    kxtest::NginxServer nginx(root / "server", root / "nginx");
    const std::string good = releaseKey;
    const std::string cases[] = {
        "",
        " ",
        "garbage",
        "RWQ" + good.substr(4), // a changed algorithm tag
        good + " garbage",      // one good key does not excuse the other
    };
    for (const std::string& value : cases) {
        SCOPED_TRACE("[" + value + "]");
        Install(nginx.Url());
        kxtest::WriteFile(root / "install/updater.config.xml",
                          kxtest::ConfigXml({{"Revisions", nginx.Url()}, {"ReleaseKey", value}}));
        auto r = Start();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.ends_with("The release key in updater.config.xml is not valid. "
                                    "Reinstall Kestrane!\n\nupdater.config.xml (976)\n"))
            << r.err;
        ExpectOldInstallation();
    }
}

// A change of release keys with an overlap. Revision 6, signed by the old
// key, ships a configuration naming both keys; 7 is signed by both; 8 ships
// the new key alone, still signed by both (the old key's signature first,
// where launchers that know one key look); 9 is signed by the new key only.
// A player who runs at every stage, and one who sleeps from 5 until 8, get
// every release; only one who sleeps past the old key's last signature is
// left behind.
TEST_F(SignedRelease, AKeyChangeWithAnOverlapStrandsNobody) {
    Tool({"keygen", root / "next.pub", root / "next.sec", "--no-password"});
    const std::string oldKey = releaseKey, nextKey = KeyLine(root / "next.pub");
    // The launchers' lock folder stays private to this test.
    fs::create_directories(root / "run");
    fs::create_directories(root / "rot");
    kxtest::NginxServer nginx(root / "rot", root / "nginx");
    const auto tree = [&](int revision, const std::string& keys) {
        const std::string folder = root / ("t" + std::to_string(revision));
        kxtest::WriteFile(folder + "/data/v.txt", std::to_string(revision));
        kxtest::WriteFile(folder + "/updater.config.xml",
                          kxtest::ConfigXml({{"Revisions", nginx.Url()}, {"ReleaseKey", keys}}));
    };
    const auto release = [&](int revision, const std::vector<std::string>& signers) {
        std::vector<std::string> args{"mkpatch",
                                      root / ("t" + std::to_string(revision - 1)),
                                      root / ("t" + std::to_string(revision)),
                                      root / "rot",
                                      "--revision",
                                      std::to_string(revision)};
        for (const std::string& signer : signers)
            args.insert(args.end(), {"--sign", root / (signer + ".sec")});
        Tool(args);
    };
    const auto player = [&](const std::string& name) {
        fs::copy(root / "t5", root / name, fs::copy_options::recursive);
        fs::copy_file(KX_UPDATER_BINARY, root / name + "/kestrane-updater");
        kxtest::WriteFile(root / name + "/updater.revision.txt", "5");
    };
    const auto expectAt = [&](const std::string& name, int revision) {
        SCOPED_TRACE(name);
        auto r = Start(name);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(kxtest::ReadFile(root / name + "/updater.revision.txt"),
                  std::to_string(revision));
        EXPECT_EQ(kxtest::ReadFile(root / name + "/data/v.txt"), std::to_string(revision));
    };
    const auto oldKeyVerifiesTheFirstSignature = [&] {
        int status = kxtest::Run({"/usr/bin/minisign", "-V", "-p", root / "key.pub", "-m",
                                  root / "rot/release_manifest.txt"})
                         .exitCode;
        EXPECT_EQ(status, 0);
    };
    tree(5, oldKey);
    player("every");
    player("sleeper");
    player("late");

    tree(6, oldKey + " " + nextKey);
    release(6, {"key"});
    expectAt("every", 6);
    tree(7, oldKey + " " + nextKey);
    release(7, {"key", "next"});
    oldKeyVerifiesTheFirstSignature();
    expectAt("every", 7);
    fs::copy(root / "rot", root / "at7", fs::copy_options::recursive);
    tree(8, nextKey);
    release(8, {"key", "next"});
    oldKeyVerifiesTheFirstSignature();
    expectAt("every", 8);
    // Now it knows only the next key, whose signature is the second.
    EXPECT_EQ(kxtest::ReadFile(root / "every/updater.config.xml").find(oldKey), std::string::npos);
    expectAt("every", 8);
    expectAt("sleeper", 8); // still knows only the old key
    tree(9, nextKey);
    release(9, {"next"});
    expectAt("every", 9);
    expectAt("sleeper", 9);
    EXPECT_NE(kxtest::ReadFile(root / "every/updater.config.xml").find(nextKey + "\""),
              std::string::npos);

    // The old key retired: a player who never ran since 5 needs an installer.
    auto r = Start("late");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.ends_with("(972)\n")) << r.err;
    // Serials hold across the change: release 7, signed by both, is older.
    fs::remove_all(root / "rot");
    fs::copy(root / "at7", root / "rot", fs::copy_options::recursive);
    r = Start("every");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.ends_with("release_manifest.txt (974)\n")) << r.err;
    EXPECT_EQ(kxtest::ReadFile(root / "every/updater.revision.txt"), "9");
}

// A leaked key, while launchers name it beside another: its holder can sign
// a release with a huge serial, but the publisher's next release, signed by
// the remaining key alone, still installs and drops the leaked key, after
// which the leaked key's signatures are refused.
TEST_F(SignedRelease, AReleaseByTheRemainingKeyDropsALeakedOne) {
    Tool({"keygen", root / "next.pub", root / "next.sec", "--no-password"});
    const std::string leaked = releaseKey, remaining = KeyLine(root / "next.pub");
    Tool({"mkpatch", root / "old", root / "new", root / "pub", "--revision", "6", "--sign",
          root / "key.sec", "--sign", root / "next.sec"});
    const std::string server = root / "server";
    Serve(server, "pub");
    kxtest::NginxServer nginx(server, root / "nginx");
    releaseKey = leaked + " " + remaining;
    Install(nginx.Url());
    auto r = Start();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectNewInstallation();

    // The leaked key signs the same release with a huge serial.
    const auto forge = [&](uint64_t serial) {
        Resign(
            server, [&](CReleaseManifest& m) { m.serial = serial; }, root / "key.sec");
    };
    forge(999);
    r = Start();
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // Revision 7 names the remaining key alone, signed by it alone.
    fs::copy(root / "new", root / "new7", fs::copy_options::recursive);
    kxtest::WriteFile(root / "new7/data/a.txt", "a7");
    kxtest::WriteFile(root / "new7/updater.config.xml",
                      kxtest::ConfigXml({{"Revisions", nginx.Url()}, {"ReleaseKey", remaining}}));
    Tool({"mkpatch", root / "new", root / "new7", root / "pub", "--revision", "7", "--sign",
          root / "next.sec"});
    Serve(server, "pub");
    r = Start();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(kxtest::ReadFile(root / "install/data/a.txt"), "a7");
    EXPECT_EQ(kxtest::ReadFile(root / "install/updater.revision.txt"), "7");

    forge(1000);
    r = Start();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.ends_with("release_manifest.txt (972)\n")) << r.err;
}

// The names every release rewrites are asked for fresh, whatever a cache
// holds; every other name may come from a cache. Signed, the lists come by
// their content names, which no cache can hold an old copy of.
TEST_F(SignedRelease, RewrittenNamesAreAskedForFresh) {
    const std::string log = root / "requests.log";
    Serve(root / "server", "good");
    kxtest::FaultServer fault(root / "server", log);
    const auto manifest =
        CReleaseManifest::Parse(kxtest::ReadFile(root / "server/release_manifest.txt"));
    ASSERT_TRUE(manifest);
    const std::set<std::string> lists = {"revisions_v2.txt", "prepare_revision_v2.txt",
                                         "QAR_FOLDER/qar_file_list.txt"};
    std::set<std::string> contentNamed = {"6.zip"};
    for (const std::string& list : lists)
        contentNamed.insert(manifest->ContentName(list).value_or(list + " has no content name"));
    struct Case {
        const char* name;
        bool keyed;
        std::set<std::string> fresh, cacheable;
    };
    const Case cases[] = {
        {"signed", true, {"release_manifest.txt", "release_manifest.txt.minisig"}, contentNamed},
        // Unsigned, the launcher cannot know whether the revision has deltas
        // without asking for their index.
        {"unsigned", false, lists, {"6.zip", "deltas/6.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log + ".headers");
        Install(fault.Url() + "hostile/");
        if (!c.keyed)
            kxtest::WriteFile(root / "install/updater.config.xml",
                              kxtest::ConfigXml({{"Revisions", fault.Url() + "hostile/"}}));
        const auto r = Start();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ExpectNewInstallation();
        std::set<std::string> fresh, cacheable;
        std::istringstream lines(kxtest::ReadFile(log + ".headers"));
        for (std::string path, cacheControl, pragma; lines >> path >> cacheControl >> pragma;) {
            const std::string name = path.substr(std::string("/hostile/").size());
            const std::string asked = cacheControl + " " + pragma;
            if (asked == "cache-control=no-cache pragma=no-cache")
                fresh.insert(name);
            else if (asked == "cache-control=- pragma=-")
                cacheable.insert(name);
            else
                ADD_FAILURE() << name << ": " << asked;
        }
        EXPECT_EQ(fresh, c.fresh);
        EXPECT_EQ(cacheable, c.cacheable);
    }
}

// Every command that writes the manifest publishes the lists under their
// content names too, and the manifest names those.
TEST_F(SignedRelease, TheListsArePublishedUnderTheirContentNames) {
    const auto expectContentNamed = [](const std::string& folder) {
        const auto manifest =
            CReleaseManifest::Parse(kxtest::ReadFile(folder + "/release_manifest.txt"));
        ASSERT_TRUE(manifest);
        for (const char* list :
             {"revisions_v2.txt", "prepare_revision_v2.txt", "QAR_FOLDER/qar_file_list.txt"}) {
            const std::string bytes = kxtest::ReadFile(folder + "/" + list);
            nym::CSha256 hash;
            hash.Update(bytes.data(), bytes.size());
            const auto digest = hash.Final();
            const std::string content =
                "lists/" + nym::HexEncode(digest.data(), digest.size()) + ".txt";
            EXPECT_EQ(manifest->ContentName(list).value_or("none"), content) << folder << list;
            EXPECT_EQ(kxtest::ReadFile(folder + "/" + content), bytes) << folder << list;
        }
    };
    {
        SCOPED_TRACE("mkpatch");
        expectContentNamed(root / "serial1");
    }
    {
        SCOPED_TRACE("sign");
        expectContentNamed(root / "good");
    }
    fs::copy(root / "new", root / "new7", fs::copy_options::recursive);
    kxtest::WriteFile(root / "new7/data/a.txt", "a7");
    Tool({"mkpatch", root / "new", root / "new7", root / "good", "--revision", "7", "--prepare",
          "--sign", root / "key.sec"});
    {
        SCOPED_TRACE("mkpatch --prepare");
        expectContentNamed(root / "good");
    }
    const std::vector<std::string> before = kxtest::Names(root / "good/lists");
    Tool({"release", root / "good", "7", "--key", root / "key.sec"});
    {
        SCOPED_TRACE("release");
        expectContentNamed(root / "good");
    }
    // What a player in the middle of a run may still ask for stays.
    for (const std::string& name : before)
        EXPECT_TRUE(kxtest::Exists(root / "good/lists/" + name)) << name;
}

// A cache that keeps old copies of the rewritten names, whatever the
// launcher asks: the lists by their content names sidestep it; a list of a
// server without them, or the manifest, is asked for once past the cache
// (a query it has never seen) before the run fails.
TEST_F(SignedRelease, StaleCopiesOfACacheAreAskedForOncePastIt) {
    const std::string server = root / "server", log = root / "requests.log";
    Serve(server, "good");
    kxtest::FaultServer fault(server, log);
    const auto staleList = [&](const char* rule) {
        // The history before revision 6: nothing to install.
        kxtest::WriteFile(server + "/stale.txt", "");
        kxtest::WriteFile(server + "/hostile.txt",
                          std::string("revisions_v2.txt ") + rule + " stale.txt\n");
    };
    // This installation took serial 5 (a release with nothing to install);
    // the server holds serial 6, and the cache serial 1.
    const auto staleManifest = [&](const char* rule) {
        Resign(
            server,
            [&](CReleaseManifest& m) {
                m.serial = 5;
                for (const char* list : {"revisions_v2.txt", "prepare_revision_v2.txt"}) {
                    kxtest::WriteFile(server + "/" + list, "");
                    m.files[list] = {0, nym::CSha256().Final()};
                }
            },
            root / "key.sec");
        const auto seed = Start();
        ASSERT_EQ(seed.exitCode, 0) << seed.err;
        Serve(server, "good");
        Resign(
            server, [](CReleaseManifest& m) { m.serial = 6; }, root / "key.sec");
        std::string rules;
        for (const std::string name : {"release_manifest.txt", "release_manifest.txt.minisig"}) {
            fs::copy_file(root / ("serial1/" + name), server + "/stale-" + name);
            rules += name + " " + rule + " stale-" + name + "\n";
        }
        kxtest::WriteFile(server + "/hostile.txt", rules);
    };
    struct Case {
        const char* name;
        std::function<void()> setUp;
        const char* retried; // the name asked for past the cache
        int retries;
        std::string failure; // the end of the error output; empty: installed
    };
    const Case cases[] = {
        {"list stale for good, content-named beside", [&] { staleList("stale-always"); },
         "revisions_v2.txt", 0, ""},
        {"older tool", [&] { AsOlderTool(server); }, "revisions_v2.txt", 0, ""},
        {"older tool, list stale until asked past",
         [&] {
             AsOlderTool(server);
             staleList("stale");
         },
         "revisions_v2.txt", 1, ""},
        {"older tool, list stale for good",
         [&] {
             AsOlderTool(server);
             staleList("stale-always");
         },
         "revisions_v2.txt", 1, "revisions_v2.txt (975)\n"},
        {"manifest older until asked past", [&] { staleManifest("stale"); }, "release_manifest.txt",
         1, ""},
        {"manifest older for good", [&] { staleManifest("stale-always"); }, "release_manifest.txt",
         1, "release_manifest.txt (974)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install(fault.Url() + "hostile/");
        Serve(server, "good");
        c.setUp();
        fs::remove(log);
        const auto r = Start();
        const std::string requests = kxtest::ReadFile(log);
        int retries = 0;
        for (size_t at = requests.find(std::string("/hostile/") + c.retried + "?kx=");
             at != std::string::npos;
             at = requests.find(std::string("/hostile/") + c.retried + "?kx=", at + 1))
            ++retries;
        EXPECT_EQ(retries, c.retries) << requests;
        if (c.failure.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            ExpectNewInstallation();
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_TRUE(r.err.ends_with(c.failure)) << r.err;
            ExpectOldInstallation();
        }
    }
}

} // namespace
