// Verify and repair against real nginx: a release history made by mkpatch
// (a first release from an empty tree, a whole patch, a split patch, pack
// deltas), an installation damaged in a table of ways, and the repair
// fetching back only the damaged bytes.
#include "PackUtil.h"
#include "Servers.h"
#include "TestUtil.h"
#include "platform/Crypto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string kTool = KX_TOOL_BINARY;

void Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = kxtest::Run(argv, {}, 120);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Files and, for pack archives, their live entries, as hashes; the
// launcher's own files are left out.
std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_directory() || rel.starts_with("updater") || rel.starts_with("kestrane-") ||
            rel.starts_with("release_manifest") || rel.ends_with("_v2.txt") ||
            rel == "qar_file_list.txt")
            continue;
        const std::string bytes = rel.ends_with(".qar") ? kxtest::PackLiveText(e.path().string())
                                                        : kxtest::ReadFile(e.path().string());
        nym::CSha256 hash;
        hash.Update(bytes.data(), bytes.size());
        const auto digest = hash.Final();
        out[rel] = nym::HexEncode(digest.data(), 8);
    }
    return out;
}

// Body bytes nginx sent for patch archives (full archives included).
uint64_t PatchBytesSent(const std::string& accessLog, std::streamoff from = 0) {
    std::ifstream in(accessLog);
    in.seekg(from);
    uint64_t sum = 0;
    for (std::string line; std::getline(in, line);) {
        const size_t get = line.find("\"GET /");
        if (get == std::string::npos)
            continue;
        const size_t end = line.find('"', get + 1);
        const std::string path = line.substr(get + 5, line.find(' ', get + 5) - get - 5);
        if (path.find(".z") == std::string::npos)
            continue;
        std::istringstream rest(line.substr(end + 1));
        unsigned status = 0;
        uint64_t bytes = 0;
        rest >> status >> bytes;
        sum += bytes;
    }
    return sum;
}

// The release history, made once: 1 from an empty tree (the first full
// release), 2 a whole patch, 3 split into volumes.
class History {
public:
    History() {
        auto w = [&](const std::string& rel, const std::string& bytes) {
            kxtest::WriteFile(dir / rel, bytes);
        };
        fs::create_directories(dir / "empty");
        fs::create_directories(dir / "server");
        w("v1/release/a.txt", "a one");
        w("v1/release/run.sh", "#!/bin/sh\n");
        fs::permissions(dir / "v1/release/run.sh", fs::perms::owner_exec, fs::perm_options::add);
        w("v1/release/only-first.bin", kxtest::RandomBytes(200000, 1));
        w("v1/data/noise.bin", kxtest::RandomBytes(400000, 2));
        w("p1/kx/a.txt", "entry a one");
        w("p1/kx/b.txt", "entry b one");
        w("p1/kx/keep.txt", kxtest::RandomBytes(30000, 3));
        Tool({"qar", "create", dir / "v1/kx/x.qar", dir / "p1"});
        Tool({"keygen", dir / "key.pub", dir / "key.sec", "--no-password"});
        Tool({"mkpatch", dir / "empty", dir / "v1", dir / "server", "--revision", "1", "--sign",
              dir / "key.sec"});

        fs::copy(dir / "v1", dir / "v2", fs::copy_options::recursive);
        w("v2/release/a.txt", "a two");
        w("v2/data/extra2.bin", kxtest::RandomBytes(200000, 4));
        w("p1/kx/a.txt", "entry a two");
        w("p1/kx/Sub/C.TXT", "entry c");
        Tool({"qar", "create", dir / "v2/kx/x.qar", dir / "p1"});
        Tool({"mkpatch", dir / "v1", dir / "v2", dir / "server", "--revision", "2", "--sign",
              dir / "key.sec"});

        fs::copy(dir / "v2", dir / "v3", fs::copy_options::recursive);
        w("v3/data/noise.bin", kxtest::RandomBytes(400000, 5));
        w("v3/data/other.bin", kxtest::RandomBytes(400000, 6));
        w("p1/kx/b.txt", "entry b three");
        Tool({"qar", "create", dir / "v3/kx/x.qar", dir / "p1"});
        // The previous table stands for OLD: no OLD tree is needed.
        Tool({"mkpatch", dir / "no-such-tree", dir / "v3", dir / "server", "--revision", "3",
              "--volume-size", "300000", "--sign", dir / "key.sec"});
    }
    kxtest::TempDir dir;
};

History& Releases() {
    static History history;
    return history;
}

struct Installation {
    // The tree of a release installed from server (signed when key is given).
    Installation(const std::string& server, const std::string& tree, const std::string& revision,
                 const std::string& key, const std::string& serverDirectives = "")
        : nginx(server, root / "nginx", serverDirectives) {
        // The launcher's lock folder: without it, launchers of tests running
        // side by side would share the fallback folder and refuse each other.
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        fs::copy(Releases().dir / tree, install, fs::copy_options::recursive);
        fs::copy_file(KX_UPDATER_BINARY, install + "kestrane-updater");
        std::map<std::string, std::string> config{{"Revisions", nginx.Url()}};
        if (!key.empty())
            config["ReleaseKey"] = key.substr(key.find('\n') + 1, 56);
        kxtest::WriteFile(install + "updater.config.xml", kxtest::ConfigXml(config));
        kxtest::WriteFile(install + "updater.revision.txt", revision);
    }
    // Revision 3 of the signed history.
    explicit Installation(const std::string& serverDirectives = "")
        : Installation(Releases().dir / "server", "v3", "3",
                       kxtest::ReadFile(Releases().dir / "key.pub"), serverDirectives) {}
    kxtest::RunResult Launcher(const std::string& option) {
        std::vector<std::string> argv{install + "kestrane-updater"};
        if (!option.empty())
            argv.push_back(option);
        return kxtest::Run(argv, kxtest::HeadlessLauncherEnv(root.Path()), 60);
    }
    kxtest::TempDir root;
    std::string install = root / "install/";
    kxtest::NginxServer nginx;
};

// The lines of verify's output that name damage.
std::vector<std::string> DamageLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("extra") && !line.starts_with("verify:"))
            lines.push_back(line);
    return lines;
}

struct DamageCase {
    const char* name;
    std::function<void(const std::string&)> damage;
    std::vector<std::string> expected;
    uint64_t damagedBytes; // the content that must come back
    int archives;          // archives whose directories are read
};

void Truncate(const std::string& path, uintmax_t size) {
    fs::resize_file(path, size);
}

const DamageCase kCases[] = {
    {"FileDeleted",
     [](const std::string& i) { fs::remove(i + "release/a.txt"); },
     {"missing: release/a.txt"},
     5,
     1},
    {"ProgramDeleted",
     [](const std::string& i) { fs::remove(i + "release/run.sh"); },
     {"missing: release/run.sh"},
     10,
     1},
    {"ByteFlippedInSplitPatch",
     [](const std::string& i) {
         std::fstream f(i + "data/noise.bin", std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(123456);
         const char c = static_cast<char>(f.get() ^ 0x20);
         f.seekp(123456);
         f.put(c);
     },
     {"different: data/noise.bin"},
     400000,
     1},
    {"TruncatedFileOfTheFirstRelease",
     [](const std::string& i) { Truncate(i + "release/only-first.bin", 100); },
     {"different: release/only-first.bin"},
     200000,
     1},
    {"PackEntryReplaced",
     [](const std::string& i) {
         kxtest::WriteFile(i + "../evil/kx/b.txt", "not the publisher's");
         Tool({"qar", "create", i + "../evil.qar", i + "../evil"});
         Tool({"qar", "merge", i + "kx/x.qar", i + "../evil.qar"});
     },
     {"different entry: kx/x.qar : kx\\b.txt"},
     20,
     1},
    {"PackCutShort",
     [](const std::string& i) { Truncate(i + "kx/x.qar", fs::file_size(i + "kx/x.qar") / 2); },
     {"unreadable pack archive: kx/x.qar"},
     30100,
     3},
    {"PackEntryDescriptorsWrong",
     [](const std::string& i) {
         // Contents intact, but every entry's data descriptor disagrees with
         // its central record: reading the entry through fails, and so does
         // every rebuild of the archive.
         std::string bytes = kxtest::ReadFile(i + "kx/x.qar");
         for (size_t at = 0; (at = bytes.find("PK\x07\x08", at)) != std::string::npos; at += 4)
             bytes[at + 8] ^= 0x01; // the compressed size
         kxtest::WriteFile(i + "kx/x.qar", bytes);
     },
     {"different entry: kx/x.qar : kx\\a.txt", "different entry: kx/x.qar : kx\\b.txt",
      "different entry: kx/x.qar : kx\\keep.txt", "different entry: kx/x.qar : kx\\sub\\c.txt"},
     30100,
     3},
    {"FileReplacedByFolder",
     [](const std::string& i) {
         fs::remove(i + "release/a.txt");
         kxtest::WriteFile(i + "release/a.txt/inside", "x");
     },
     {"not a file: release/a.txt"},
     5,
     1},
    {"FolderReplacedByFile",
     [](const std::string& i) {
         fs::remove_all(i + "data");
         kxtest::WriteFile(i + "data", "x");
     },
     {"missing: data/extra2.bin", "missing: data/noise.bin", "missing: data/other.bin"},
     1000000,
     2},
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class Repair : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Repair, VerifyNamesTheDamageAndRepairFetchesOnlyIt) {
    const DamageCase& c = GetParam();
    Installation inst;
    kxtest::WriteFile(inst.install + "release/notes.txt", "the player's own");
    auto fresh = Tree(inst.install);

    auto clean = inst.Launcher("--verify");
    ASSERT_EQ(clean.exitCode, 0) << clean.out << clean.err;
    EXPECT_EQ(clean.out.find("extra"), clean.out.find("extra (left alone): release/notes.txt\n"))
        << clean.out;

    c.damage(inst.install);
    auto verify = inst.Launcher("--verify");
    EXPECT_EQ(verify.exitCode, 2) << verify.out << verify.err;
    EXPECT_EQ(DamageLines(verify.out), c.expected) << verify.out;

    const auto logged = static_cast<std::streamoff>(fs::file_size(inst.root / "nginx/access.log"));
    auto repair = inst.Launcher("--repair");
    EXPECT_EQ(repair.exitCode, 0) << repair.out << repair.err;
    if (std::string(c.name) == "FileReplacedByFolder") {
        // The folder may be the player's: it is kept beside the file.
        EXPECT_EQ(kxtest::ReadFile(inst.install + "release/a.txt.kept/inside"), "x");
        fs::remove_all(inst.install + "release/a.txt.kept");
    }
    if (std::string(c.name) == "FolderReplacedByFile") {
        // The same for a file where the release has a folder.
        EXPECT_EQ(kxtest::ReadFile(inst.install + "data.kept"), "x");
        fs::remove(inst.install + "data.kept");
    }
    EXPECT_EQ(Tree(inst.install), fresh);
    // A program comes back a program.
    EXPECT_TRUE(access((inst.install + "release/run.sh").c_str(), X_OK) == 0);
    EXPECT_FALSE(fs::exists(inst.install + "updater_repair"));
    EXPECT_FALSE(fs::exists(inst.install + "updater.staging.txt"));
    // What the repair fetched, by nginx's account: the damaged content and
    // the directories it needed, far below the whole patches.
    const uint64_t sent = PatchBytesSent(inst.root / "nginx/access.log", logged);
    EXPECT_LE(sent, c.damagedBytes + 16384u * static_cast<unsigned>(c.archives)) << repair.out;
    EXPECT_NE(repair.out.find("repair: fetched " + std::to_string(sent) + " bytes"),
              std::string::npos)
        << repair.out;
    EXPECT_EQ(inst.Launcher("--verify").exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Damage, Repair, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RepairServer, WithoutRangesTheWholePatchIsFetched) {
    Installation inst("max_ranges 0;");
    auto fresh = Tree(inst.install);
    fs::remove(inst.install + "release/a.txt");
    auto repair = inst.Launcher("--repair");
    EXPECT_EQ(repair.exitCode, 0) << repair.out << repair.err;
    EXPECT_EQ(Tree(inst.install), fresh);
    const uint64_t whole = fs::file_size(Releases().dir / "server/2.zip");
    EXPECT_NE(repair.out.find("fetched " + std::to_string(whole) + " bytes of " +
                              std::to_string(whole) +
                              " bytes of whole archives (the server "
                              "ignores byte ranges)"),
              std::string::npos)
        << repair.out;
}

// An archive that cannot be opened (gone from the server, or answered
// wrongly) fails the damage it carries and nothing else: the repair goes on,
// says so and ends with status 2.
TEST(RepairServer, AnArchiveThatCannotBeOpenedFailsOnlyItsDamage) {
    kxtest::TempDir server;
    fs::copy(Releases().dir / "server", server.Path(), fs::copy_options::recursive);
    fs::remove(server / "2.zip");
    Installation inst(server.Path(), "v3", "3", kxtest::ReadFile(Releases().dir / "key.pub"));
    auto fresh = Tree(inst.install);
    fs::remove(inst.install + "release/a.txt");
    fs::remove(inst.install + "data/other.bin");
    auto repair = inst.Launcher("--repair");
    EXPECT_EQ(repair.exitCode, 2) << repair.out << repair.err;
    EXPECT_NE(repair.out.find("repair failed: release/a.txt: 2.zip: HTTP 404"), std::string::npos)
        << repair.out;
    EXPECT_NE(repair.out.find("repaired: data/other.bin\n"), std::string::npos) << repair.out;
    EXPECT_NE(repair.out.find("still missing: release/a.txt\n"), std::string::npos) << repair.out;
    EXPECT_FALSE(fs::exists(inst.install + "updater_repair"));
}

// The repair fetches through the mirrors as the update does: an archive the
// first address cannot serve, or serves wrongly, comes from the next one.
TEST(RepairServer, AMirrorServesWhatTheFirstAddressCannot) {
    const std::pair<const char*, std::function<void(const std::string&)>> firstAddress[] = {
        {"without the patch", [](const std::string& zip) { fs::remove(zip); }},
        {"with other bytes",
         [](const std::string& zip) {
             kxtest::WriteFile(zip, kxtest::RandomBytes(fs::file_size(zip), 9));
         }},
    };
    for (const auto& [name, spoil] : firstAddress) {
        SCOPED_TRACE(name);
        kxtest::TempDir server;
        fs::copy(Releases().dir / "server", server.Path(), fs::copy_options::recursive);
        spoil(server / "2.zip");
        const std::string key = kxtest::ReadFile(Releases().dir / "key.pub");
        Installation inst(server.Path(), "v3", "3", key);
        kxtest::NginxServer mirror(Releases().dir / "server", inst.root / "mirror");
        kxtest::WriteFile(inst.install + "updater.config.xml",
                          kxtest::ConfigXml({{"Revisions", inst.nginx.Url()},
                                             {"Mirrors", mirror.Url()},
                                             {"ReleaseKey", key.substr(key.find('\n') + 1, 56)}}));
        auto fresh = Tree(inst.install);
        fs::remove(inst.install + "release/a.txt");
        auto repair = inst.Launcher("--repair");
        EXPECT_EQ(repair.exitCode, 0) << repair.out << repair.err;
        EXPECT_NE(repair.out.find("repaired: release/a.txt\n"), std::string::npos) << repair.out;
        EXPECT_EQ(Tree(inst.install), fresh);
        EXPECT_GT(PatchBytesSent(inst.root / "mirror/access.log"), 0u);
    }
}

TEST(RepairServer, WhatNoArchiveCarriesIsToldAndAFullArchiveCarriesIt) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "with a full archive" : "patches only");
        // Revision 2 made from the tree of 1 without a table: what 2 did not
        // change lies in no archive on this server.
        kxtest::TempDir server;
        std::vector<std::string> args{"mkpatch",     Releases().dir / "v1", Releases().dir / "v2",
                                      server.Path(), "--revision",          "2"};
        if (full)
            args.push_back("--full-archive");
        Tool(args);
        Installation inst(server.Path(), "v2", "2", "");
        auto fresh = Tree(inst.install);
        fs::remove(inst.install + "release/only-first.bin");
        fs::remove(inst.install + "release/a.txt");
        auto repair = inst.Launcher("--repair");
        EXPECT_EQ(repair.exitCode, full ? 0 : 3) << repair.out << repair.err;
        EXPECT_EQ(repair.out.find("not repairable, reinstall: release/only-first.bin\n") !=
                      std::string::npos,
                  !full)
            << repair.out;
        EXPECT_NE(repair.out.find("repaired: release/a.txt\n"), std::string::npos) << repair.out;
        if (full) {
            EXPECT_EQ(Tree(inst.install), fresh);
        }
    }
}

// While another launcher holds the installation, a verify or repair checks
// nothing: it must not end with the status of an intact installation.
TEST(RepairPlayer, BesideAnotherLauncherNothingIsCheckedAndTheStatusSaysSo) {
    Installation inst;
    fs::remove(inst.install + "release/a.txt");
    const std::string locks = inst.root / "run/kestrane";
    fs::create_directories(locks);
    fs::permissions(locks, fs::perms::owner_all);
    const int held = open((locks + "/kestraneupdater.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    for (const char* option : {"--verify", "--repair"}) {
        auto r = inst.Launcher(option);
        EXPECT_EQ(r.exitCode, 1) << option << r.out << r.err;
        // The configured text (the test configuration gives each key its own name).
        EXPECT_NE(r.err.find("DuplicatedRunImpossible"), std::string::npos) << option << r.err;
    }
    close(held);
    EXPECT_FALSE(fs::exists(inst.install + "release/a.txt"));
    EXPECT_EQ(inst.Launcher("--verify").exitCode, 2);
}

// Every run of the launcher leaves the lists it fetched beside it: they are
// the launcher's own, not extra files of the player's.
TEST(RepairPlayer, TheListsOfAnUpdateRunAreNotExtras) {
    Installation inst;
    ASSERT_EQ(inst.Launcher("").exitCode, 0);
    ASSERT_TRUE(fs::exists(inst.install + "qar_file_list.txt"));
    // And what the launcher itself leaves: a patch fetched ahead or left by
    // a failed run, a volume, a staging copy, a cancelled repair's scratch.
    for (const char* own :
         {"6.zip", "5.zip", "7.z01", "kx/x.qar.source", "kx/x.qar.mergejournal.aside",
          "release/a.txt.copying", "updater_repair/2.zip"})
        kxtest::WriteFile(inst.install + own, "the launcher's");
    auto verify = inst.Launcher("--verify");
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.out.find("extra"), std::string::npos) << verify.out;
}

// On a terminal the check and the fetches show the update's bars, the total
// one included.
TEST(RepairTerminal, BarsOnATerminal) {
    // The launcher on a pseudo-terminal; everything it wrote, as the terminal got it.
    const char* onTerminal = "import os, pty, sys\n"
                             "pid, fd = pty.fork()\n"
                             "if pid == 0:\n"
                             "    os.execv(sys.argv[1], sys.argv[1:])\n"
                             "while True:\n"
                             "    try:\n"
                             "        data = os.read(fd, 65536)\n"
                             "    except OSError:\n"
                             "        break\n"
                             "    if not data:\n"
                             "        break\n"
                             "    sys.stdout.buffer.write(data)\n"
                             "sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n";
    Installation inst;
    for (const DamageCase& c : kCases)
        if (std::string(c.name) == "FileDeleted" || std::string(c.name) == "PackEntryReplaced")
            c.damage(inst.install);
    auto r = kxtest::Run(
        {"/usr/bin/python3", "-c", onTerminal, inst.install + "kestrane-updater", "--repair"},
        kxtest::HeadlessLauncherEnv(inst.root.Path()), 60);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("] 100%"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("total 100%"), std::string::npos) << r.out;
}

TEST(SelfHeal, AnUpdateFailedOnADamagedPackArchiveRepairsItAtTheNextStart) {
    Installation inst(Releases().dir / "server", "v2", "2",
                      kxtest::ReadFile(Releases().dir / "key.pub"));
    Truncate(inst.install + "kx/x.qar", fs::file_size(inst.install + "kx/x.qar") / 2);
    auto failed = inst.Launcher("");
    EXPECT_EQ(failed.exitCode, 1) << failed.err;
    // The player is told that the next start mends it, not sent to reinstall.
    EXPECT_NE(failed.err.find("Bad_QAR_FileRepairNext\n\n"), std::string::npos) << failed.err;
    auto healed = inst.Launcher("");
    EXPECT_EQ(healed.exitCode, 0) << healed.out << healed.err;
    EXPECT_NE(healed.out.find("self-heal: repaired kx/x.qar"), std::string::npos) << healed.out;
    EXPECT_EQ(kxtest::ReadFile(inst.install + "updater.revision.txt"), "3");
    EXPECT_EQ(Tree(inst.install), Tree(Releases().dir / "v3/"));
    EXPECT_FALSE(fs::exists(inst.install + "updater.heal.txt"));
}

// A repair killed at points spread over its run and started again ends
// with the same installation as an undisturbed one. KESTRANE_KILL_POINTS
// sets how many points, as for the update's kill-point test.
TEST(RepairKill, KilledAnywhereTheRepairStillEndsRight) {
    Installation inst;
    const auto fresh = Tree(inst.install);
    const std::string pristine = inst.root / "pristine/";
    fs::copy(inst.install, pristine, fs::copy_options::recursive);
    auto lay = [&] {
        fs::remove_all(inst.install);
        fs::copy(pristine, inst.install, fs::copy_options::recursive);
        for (const DamageCase& c : kCases)
            if (std::string(c.name) != "FileReplacedByFolder" &&
                std::string(c.name) != "FolderReplacedByFile" &&
                std::string(c.name) != "PackEntryReplaced")
                c.damage(inst.install);
    };
    auto launch = [&] {
        const pid_t pid = fork();
        if (pid == 0) {
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            for (const auto& [name, value] : kxtest::HeadlessLauncherEnv(inst.root.Path())) {
                if (value.empty())
                    unsetenv(name.c_str());
                else
                    setenv(name.c_str(), value.c_str(), 1);
            }
            execl((inst.install + "kestrane-updater").c_str(), "kestrane-updater", "--repair",
                  nullptr);
            _exit(127);
        }
        return pid;
    };
    lay();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(inst.Launcher("--repair").exitCode, 0);
    const double duration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(Tree(inst.install), fresh);

    const char* setting = std::getenv("KESTRANE_KILL_POINTS");
    const int points = setting ? std::atoi(setting) : 12;
    std::mt19937 rng(54321);
    for (int k = 0; k < points; ++k) {
        lay();
        const double at =
            duration * (k + std::uniform_real_distribution<double>(0.1, 0.9)(rng)) / points;
        const pid_t pid = launch();
        std::this_thread::sleep_for(std::chrono::duration<double>(at));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        auto again = inst.Launcher("--repair");
        EXPECT_EQ(again.exitCode, 0) << "kill point " << k << " at " << at << " s\n"
                                     << again.out << again.err;
        EXPECT_EQ(Tree(inst.install), fresh) << "kill point " << k << " at " << at << " s";
        EXPECT_FALSE(fs::exists(inst.install + "kx/x.qar.source")) << "kill point " << k;
    }
}

// A launcher run whose files may grow to 64 MiB at most: one that writes
// more is ended by the system (SIGXFSZ), which the tests see as a failure.
kxtest::RunResult LimitedLauncher(Installation& inst, const std::string& option) {
    return kxtest::Run({"/bin/sh", "-c", "ulimit -f 131072 && exec \"$0\" \"$1\"",
                        inst.install + "kestrane-updater", option},
                       kxtest::HeadlessLauncherEnv(inst.root.Path()), 120);
}

// Python's zipfile: release/a.txt as zeros bytes deflated, and a stored
// filler entry that brings the archive to exactly size bytes.
void InflatingZip(const std::string& path, uint64_t size, uint64_t zeros) {
    const char* script =
        "import io, sys, zipfile\n"
        "path, size, zeros = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
        "def make(filler):\n"
        "    b = io.BytesIO()\n"
        "    with zipfile.ZipFile(b, 'w') as z:\n"
        "        z.writestr('filler.bin', b'f' * filler)\n"
        "        z.writestr('release/a.txt', bytes(zeros), zipfile.ZIP_DEFLATED, 9)\n"
        "    return b.getvalue()\n"
        "data = make(0)\n"
        "data = make(size - len(data))\n"
        "assert len(data) == size, len(data)\n"
        "open(path, 'wb').write(data)\n";
    auto r = kxtest::Run(
        {"/usr/bin/python3", "-c", script, path, std::to_string(size), std::to_string(zeros)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

// The central record of name in a zip's bytes; npos when there is none.
size_t CentralRecord(const std::string& zip, const std::string& name) {
    for (size_t at = 0; (at = zip.find("PK\x01\x02", at)) != std::string::npos; at += 4) {
        const size_t length = static_cast<unsigned char>(zip[at + 28]) |
                              static_cast<unsigned char>(zip[at + 29]) << 8;
        if (zip.compare(at + 46, length, name) == 0)
            return at;
    }
    return std::string::npos;
}

void PutLe(std::string& bytes, size_t at, uint32_t value, int size) {
    for (int i = 0; i < size; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

// The body bytes the fault server logged as sent for the paths that match.
uint64_t SentBytes(const std::string& log, const std::function<bool(const std::string&)>& match) {
    std::istringstream in(log);
    uint64_t sum = 0;
    for (std::string word, name; in >> word;)
        if (word == "sent" && in >> name && match(name)) {
            uint64_t n = 0;
            in >> n;
            sum += n;
        }
    return sum;
}

uint64_t SentBytes(const std::string& log, const std::string& path) {
    return SentBytes(log, [&](const std::string& name) { return name == path; });
}

// What the repair says it fetched is what the server sent of patch archives.
void FetchedAsSent(const kxtest::RunResult& r, const std::string& log) {
    const uint64_t sent = SentBytes(
        log, [](const std::string& name) { return name.find(".z") != std::string::npos; });
    EXPECT_NE(r.out.find("repair: fetched " + std::to_string(sent) + " bytes"), std::string::npos)
        << r.out << log;
}

struct HostileCase {
    const char* name;
    bool signedRelease;
    // Changes the server's copy of the release history (2.zip carries release/a.txt).
    std::function<void(const std::string& server)> spoil;
    std::function<void(const kxtest::RunResult&, const std::string& install,
                       const std::string& log)>
        check;
};

void RepairFailsOnlyTheFile(const kxtest::RunResult& r) {
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("repair failed: release/a.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("repaired: data/other.bin\n"), std::string::npos) << r.out;
}

// A tail probe of 2.zip answered with the first gibibyte of a larger file.
void GibibyteTail(const std::string& server) {
    kxtest::WriteFile(server + "hostile.txt", "2.zip huge 1073741824\n");
}

void TakesLittleOfTheGibibyte(const kxtest::RunResult& r, const std::string&,
                              const std::string& log) {
    RepairFailsOnlyTheFile(r);
    EXPECT_LT(SentBytes(log, "2.zip"), 64u << 20) << log;
}

// An end record claiming 65,535 volumes where the release has one.
void ManyVolumes(const std::string& server) {
    std::string zip = kxtest::ReadFile(server + "2.zip");
    PutLe(zip, zip.rfind("PK\x05\x06") + 4, 0xffff, 2);
    kxtest::WriteFile(server + "2.zip", zip);
    kxtest::WriteFile(server + "hostile.txt", "2.z[0-9]* tiny\n");
}

void AsksForNoVolume(const kxtest::RunResult& r, const std::string&, const std::string& log) {
    RepairFailsOnlyTheFile(r);
    EXPECT_EQ(Count(log, "/hostile/2.z0"), 0u) << log;
    // The tail it did fetch is counted, though the archive never opened.
    FetchedAsSent(r, log);
}

const HostileCase kHostile[] = {
    {"TailProbeAnsweredWithAGibibyte", true, GibibyteTail, TakesLittleOfTheGibibyte},
    {"UnsignedTailProbeAnsweredWithAGibibyte", false, GibibyteTail, TakesLittleOfTheGibibyte},
    {"WholeAnswerLongerThanTheSignedFile", true,
     [](const std::string& server) {
         kxtest::WriteFile(server + "hostile.txt", "2.zip long 1073741824\n");
     },
     TakesLittleOfTheGibibyte},
    {"EntryInflatesFarBeyondTheTable", true,
     [](const std::string& server) {
         InflatingZip(server + "2.zip", fs::file_size(server + "2.zip"), 150u << 20);
     },
     [](const kxtest::RunResult& r, const std::string&, const std::string&) {
         RepairFailsOnlyTheFile(r);
     }},
    {"EndRecordClaims65535Volumes", true, ManyVolumes, AsksForNoVolume},
    {"UnsignedEndRecordClaims65535Volumes", false, ManyVolumes, AsksForNoVolume},
    {"AServerThatFallsSilentOnceIsAskedAgain", true,
     [](const std::string& server) {
         // Longer than the tests' 3 s time-out.
         kxtest::WriteFile(server + "hostile.txt", "3.z* pause 6\n");
     },
     [](const kxtest::RunResult& r, const std::string& install, const std::string&) {
         EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
         EXPECT_NE(r.out.find("repaired: data/other.bin\n"), std::string::npos) << r.out;
         EXPECT_TRUE(fs::exists(install + "data/other.bin"));
     }},
    {"GenuineBytesWithAHostileModeAndDate", true,
     [](const std::string& server) {
         std::string zip = kxtest::ReadFile(server + "2.zip");
         const size_t at = CentralRecord(zip, "release/a.txt");
         ASSERT_NE(at, std::string::npos);
         PutLe(zip, at + 4, 3u << 8 | 20, 2);    // made on Unix
         PutLe(zip, at + 12, 0, 2);              // 00:00
         PutLe(zip, at + 14, 1u << 5 | 1, 2);    // 1980-01-01
         PutLe(zip, at + 38, 0104777u << 16, 4); // set-user-id, rwx for all
         kxtest::WriteFile(server + "2.zip", zip);
     },
     [](const kxtest::RunResult& r, const std::string& install, const std::string& log) {
         EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
         FetchedAsSent(r, log);
         struct stat st {};
         ASSERT_EQ(stat((install + "release/a.txt").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07022, 0u) << std::oct << st.st_mode;
         EXPECT_GT(st.st_mtime, time(nullptr) - 3600);
     }},
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileServer : public ::testing::TestWithParam<HostileCase> {};

// The repair reads patch archives by byte ranges, and nothing but the
// unpacked content is covered by the table: whatever the server makes of the
// rest, the repair stays within what was asked for and the signed sizes,
// fails only the file concerned, and writes nothing it did not check.
TEST_P(HostileServer, TheRepairStaysWithinWhatItAskedFor) {
    const HostileCase& c = GetParam();
    kxtest::TempDir server;
    fs::copy(Releases().dir / "server", server.Path(), fs::copy_options::recursive);
    c.spoil(server.Path());
    const std::string key = kxtest::ReadFile(Releases().dir / "key.pub");
    Installation inst(server.Path(), "v3", "3", c.signedRelease ? key : "");
    kxtest::FaultServer fault(server.Path(), inst.root / "fault.log");
    std::map<std::string, std::string> config{{"Revisions", fault.Url() + "hostile/"}};
    if (c.signedRelease)
        config["ReleaseKey"] = key.substr(key.find('\n') + 1, 56);
    kxtest::WriteFile(inst.install + "updater.config.xml", kxtest::ConfigXml(config));
    fs::remove(inst.install + "release/a.txt");
    fs::remove(inst.install + "data/other.bin");
    auto repair = LimitedLauncher(inst, "--repair");
    EXPECT_EQ(repair.signal, 0) << repair.out << repair.err;
    c.check(repair, inst.install, kxtest::ReadFile(inst.root / "fault.log"));
    EXPECT_FALSE(fs::exists(inst.install + "updater_repair"));
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileServer, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

// An unsigned table may name anything: a folder of the installation is moved
// aside only for a file that was fetched and checked, never before.
TEST(HostileServer, AFolderIsMovedAsideOnlyForACheckedFile) {
    kxtest::TempDir server;
    fs::copy(Releases().dir / "server", server.Path(), fs::copy_options::recursive);
    auto made = kxtest::Run({"/usr/bin/python3", "-c",
                             "import sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                             "    z.writestr('release', b'not what the table says')\n"
                             "    z.writestr('data', b'not what the table says')\n",
                             server / "evil.zip"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::string table = kxtest::ReadFile(server / "tables/3.txt");
    const std::string hash(64, 'a');
    table += "file evil.zip 23 " + hash + " release\nfile evil.zip 23 " + hash + " data\n";
    kxtest::WriteFile(server / "tables/3.txt", table);
    Installation inst(server.Path(), "v3", "3", "");
    auto repair = inst.Launcher("--repair");
    EXPECT_EQ(repair.exitCode, 2) << repair.out << repair.err;
    EXPECT_TRUE(fs::is_directory(inst.install + "release")) << repair.out;
    EXPECT_TRUE(fs::is_directory(inst.install + "data")) << repair.out;
    EXPECT_FALSE(fs::exists(inst.install + "release.kept"));
    EXPECT_FALSE(fs::exists(inst.install + "data.kept"));
}

// An unsigned table may name the launcher's own files, with content that
// matches it: the repair writes none of them, whatever the spelling.
TEST(HostileServer, ATableNeverRepairsTheLaunchersOwnFiles) {
    kxtest::TempDir server;
    fs::copy(Releases().dir / "server", server.Path(), fs::copy_options::recursive);
    const std::string evil = "#!/bin/sh\necho PWNED\n";
    const char* names[] = {"kestrane-updater",
                           "./updater.config.xml",
                           "UPDATER.REVISION.TXT",
                           "revisions_v2.txt",
                           "2.zip",
                           "release/kx.exe.backup"};
    std::string script = "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n";
    std::string table = kxtest::ReadFile(server / "tables/3.txt");
    nym::CSha256 hash;
    hash.Update(evil.data(), evil.size());
    const auto digest = hash.Final();
    for (const char* name : names) {
        script += "    z.writestr('" + std::string(name) + "', " + "'" +
                  "#!/bin/sh\\necho PWNED\\n" + "')\n";
        table += "file evil.zip " + std::to_string(evil.size()) + " " +
                 nym::HexEncode(digest.data(), 32) + " " + name + "\n";
    }
    ASSERT_EQ(kxtest::Run({"/usr/bin/python3", "-c", script, server / "evil.zip"}).exitCode, 0);
    kxtest::WriteFile(server / "tables/3.txt", table);
    Installation inst(server.Path(), "v3", "3", "");
    const auto before = [&] {
        std::map<std::string, std::string> files;
        for (const char* name : {"kestrane-updater", "updater.config.xml", "updater.revision.txt"})
            files[name] = kxtest::ReadFile(inst.install + name);
        return files;
    }();
    auto repair = inst.Launcher("--repair");
    EXPECT_EQ(repair.exitCode, 2) << repair.out << repair.err;
    for (const auto& [name, content] : before)
        EXPECT_TRUE(kxtest::ReadFile(inst.install + name) == content) << name;
    for (const char* written : {"revisions_v2.txt", "2.zip", "release/kx.exe.backup"})
        EXPECT_NE(kxtest::ReadFile(inst.install + written), evil) << written;
}

// A link planted under a name the launcher writes or deletes is never
// followed: what it points to, outside the installation, stays as it was.
TEST(RepairPlayer, LinksUnderTheLaunchersNamesAreNeverFollowed) {
    struct Planted {
        const char* name;   // the launcher's name, made a link
        bool folder;        // to a folder, else to a file
        const char* option; // the run that writes or deletes it
    };
    const Planted planted[] = {
        {"updater_repair", true, "--repair"},
        {"revisions_v2.txt", false, ""},
        {"release_manifest.txt", false, ""},
        {"updater.release_table.txt", false, "--verify"},
    };
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.name);
        Installation inst;
        fs::remove(inst.install + "release/a.txt");
        const std::string victim = inst.root / "victim";
        if (p.folder)
            kxtest::WriteFile(victim + "/precious", "the player's");
        else
            kxtest::WriteFile(victim, "the player's");
        fs::create_symlink(victim, inst.install + p.name);
        auto r = inst.Launcher(p.option);
        EXPECT_EQ(kxtest::ReadFile(p.folder ? victim + "/precious" : victim), "the player's")
            << r.out << r.err;
        if (p.folder) {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_FALSE(fs::exists(inst.install + p.name));
        }
    }
}

// An update that fails on a damaged pack archive while the self-heal cannot
// run (no table for the installed revision) records the archive once, however
// often it fails.
TEST(SelfHeal, TheRecordHoldsEachArchiveOnce) {
    kxtest::TempDir server;
    fs::copy(Releases().dir / "server", server.Path(), fs::copy_options::recursive);
    fs::remove(server / "tables/2.txt");
    Installation inst(server.Path(), "v2", "2", "");
    Truncate(inst.install + "kx/x.qar", fs::file_size(inst.install + "kx/x.qar") / 2);
    for (int run = 0; run < 3; ++run)
        EXPECT_EQ(inst.Launcher("").exitCode, 1);
    EXPECT_EQ(kxtest::ReadFile(inst.install + "updater.heal.txt"), "kx/x.qar\n");
}

} // namespace
