#include "TestUtil.h"
#include "platform/Clock.h"
#include "platform/CrashReporter.h"
#include "platform/File.h"
#include "platform/Http.h"
#include "platform/Ini.h"
#include "platform/NamedLock.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Text.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Points the per-user folders at a temporary place for one test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old, m_had = true;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name, m_old;
    bool m_had = false;
};

// Runs body in a child process that holds until the pipe closes; returns its pid.
template <typename Body> pid_t HoldInChild(Body body, int* release) {
    int ready[2], hold[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(hold), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(hold[1]);
        body();
        char c = 1;
        (void)!write(ready[1], &c, 1);
        (void)!read(hold[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    *release = hold[1];
    return pid;
}

// A value meant to shorten a wait never makes it endless or breaks it.
TEST(Clock, MillisecondsFromEnvironmentTakesOnlyWholeNumbersWithinTheLimit) {
    const std::pair<const char*, unsigned> cases[] = {
        {nullptr, 3000}, {"0", 0},     {"250", 250}, {"60000", 60000},
        {"60001", 3000}, {"-1", 3000}, {"", 3000},   {"abc", 3000},
        {"12ms", 3000},  {" 5", 3000}, {"+5", 3000}, {"99999999999999999999999", 3000},
    };
    for (const auto& [text, expected] : cases) {
        if (text)
            setenv("KX_TEST_PAUSE_MS", text, 1);
        else
            unsetenv("KX_TEST_PAUSE_MS");
        EXPECT_EQ(nym::MillisecondsFromEnvironment("KX_TEST_PAUSE_MS", 3000, 60000), expected)
            << (text ? text : "unset");
    }
    unsetenv("KX_TEST_PAUSE_MS");
}

TEST(NamedLock, ExistsOnlyWhileALiveProcessHoldsIt) {
    kxtest::TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.Path().substr(0, dir.Path().size() - 1));
    const std::string name = "kxUpdater$%&%%^@&^*($#";

    nym::CNamedLock probe;
    EXPECT_EQ(probe.Open(name), nym::CNamedLock::notFound);

    int release = -1;
    pid_t child = HoldInChild(
        [&] {
            static nym::CNamedLock held;
            if (held.Create(name) != nym::CNamedLock::ok)
                _exit(3);
        },
        &release);
    EXPECT_EQ(probe.Open(name), nym::CNamedLock::ok);
    EXPECT_FALSE(probe.Release()); // opened, not owned
    probe.Close();
    nym::CNamedLock second;
    EXPECT_EQ(second.Create(name), nym::CNamedLock::alreadyExists);

    // The holder dies without cleaning up: the name is free again.
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    close(release);
    EXPECT_EQ(probe.Open(name), nym::CNamedLock::notFound);
    EXPECT_EQ(second.Create(name), nym::CNamedLock::ok);
    EXPECT_TRUE(second.Release());

    // The lock folder is private, and names cannot escape it.
    struct stat st;
    ASSERT_EQ(stat((dir / "kestrane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(nym::CNamedLock::EscapeName("../x"), "..%2Fx.lock");
    EXPECT_EQ(nym::CNamedLock::EscapeName(".."), "%...lock");
}

TEST(NamedLock, RefusesAFolderOthersCanWrite) {
    kxtest::TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.Path().substr(0, dir.Path().size() - 1));
    mkdir((dir / "kestrane").c_str(), 0777);
    chmod((dir / "kestrane").c_str(), 0777);
    // Falls back to a folder of the user's own, never the shared one.
    std::string refused;
    const std::string folder = nym::CNamedLock::LockFolder(&refused);
    EXPECT_FALSE(folder.empty());
    EXPECT_NE(folder, dir / "kestrane/");
    EXPECT_EQ(refused, dir / "kestrane");
}

TEST(Registry, StoresValuesPerKeyAndKeepsOthers) {
    kxtest::TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.Path() + "cfg");
    EXPECT_TRUE(nym::CRegistryStore::SetString("Software\\Kestrane", "path", "/a/kx.exe"));
    EXPECT_TRUE(nym::CRegistryStore::SetString("Software\\Kestrane Test\\Steam", "path", "/b"));
    EXPECT_TRUE(nym::CRegistryStore::SetString("Software\\Kestrane", "path", "/c/kx.exe"));
    EXPECT_FALSE(nym::CRegistryStore::SetString("Software\\Kestrane", "path", "two\nlines"));
    EXPECT_EQ(kxtest::ReadFile(dir / "cfg/kestrane/registry.ini"),
              "[Software\\Kestrane]\npath=/c/kx.exe\n[Software\\Kestrane Test\\Steam]\npath=/b\n");
    std::string value;
    EXPECT_TRUE(nym::CRegistryStore::GetString("Software\\Kestrane Test\\Steam", "path", &value));
    EXPECT_EQ(value, "/b");
    EXPECT_FALSE(nym::CRegistryStore::GetString("Software\\Other", "path", &value));
}

TEST(File, AtomicReplaceKeepsModeAndLeavesNoTemporary) {
    kxtest::TempDir dir;
    const std::string path = dir / "f.txt";
    kxtest::WriteFile(path, "old");
    chmod(path.c_str(), 0640);
    nym::WriteFileAtomic(path, "new content");
    EXPECT_EQ(kxtest::ReadFile(path), "new content");
    struct stat st;
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    {
        nym::CAtomicFile abandoned;
        ASSERT_TRUE(abandoned.Open(path));
        abandoned.Write("half");
    }
    EXPECT_EQ(kxtest::ReadFile(path), "new content");
    EXPECT_EQ(kxtest::Names(dir.Path()), std::vector<std::string>{"f.txt"});
}

// Names the launcher chose: a link or anything but a plain file standing
// there is refused (without blocking on a fifo) and left as it is, and what
// a link points to is never written or deleted.
TEST(File, TheLaunchersOwnNamesNeverFollowALink) {
    kxtest::TempDir dir;
    const std::string victim = dir / "victim";
    kxtest::WriteFile(victim + "/precious", "the player's");
    kxtest::WriteFile(dir / "victim.txt", "the player's");
    std::filesystem::create_symlink(dir / "victim.txt", dir / "list.txt");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.txt");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "folder");
    for (const char* name : {"list.txt", "dangling.txt", "fifo", "folder"}) {
        SCOPED_TRACE(name);
        nym::CFile file;
        EXPECT_FALSE(file.TryOpen(dir / name, nym::CFile::modeWrite | nym::CFile::modeCreate |
                                                  nym::CFile::plainFileOnly));
    }
    EXPECT_EQ(kxtest::ReadFile(dir / "victim.txt"), "the player's");
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    {
        kxtest::WriteFile(dir / "plain.txt", "old");
        nym::CFile file(dir / "plain.txt",
                        nym::CFile::modeWrite | nym::CFile::modeCreate | nym::CFile::plainFileOnly);
        file.Write("new", 3);
    }
    EXPECT_EQ(kxtest::ReadFile(dir / "plain.txt"), "new");

    // A scratch folder made over a link to a folder elsewhere, then removed
    // by a name with a trailing separator.
    std::filesystem::create_directory_symlink(victim, dir / "scratch");
    ASSERT_TRUE(nym::MakeFreshFolder(dir / "scratch/"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "scratch"));
    std::filesystem::remove(dir / "scratch");
    std::filesystem::create_directory_symlink(victim, dir / "scratch");
    EXPECT_TRUE(nym::DeleteTree(dir / "scratch/"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "scratch"));
    EXPECT_EQ(kxtest::ReadFile(victim + "/precious"), "the player's");
}

TEST(File, TextLinesAndErrors) {
    kxtest::TempDir dir;
    kxtest::WriteFile(dir / "t.txt", "a\r\nb\n\rc\r");
    EXPECT_EQ(nym::ReadJoinedTextLines(dir / "t.txt"), "ab\rc\r");
    std::string first;
    EXPECT_TRUE(nym::ReadFirstTextLine(dir / "t.txt", &first));
    EXPECT_EQ(first, "a");
    EXPECT_EQ(nym::ToTextMode("\r\nx\n"), "\r\r\nx\r\n");
    try {
        nym::ReadWholeFile(dir / "missing");
        FAIL();
    } catch (const nym::CFileException& e) {
        EXPECT_EQ(e.m_cause, nym::CFileException::fileNotFound);
        EXPECT_NE(e.GetErrorMessage().find("No such file"), std::string::npos);
    }
}

TEST(Ini, ReadsIntegers) {
    kxtest::TempDir dir;
    kxtest::WriteFile(dir / "patch.ini", "; c\n[Other]\nRun=5\n[SelfPatch]\n run = 1 \nBad=x\n");
    EXPECT_EQ(nym::GetPrivateProfileInt("SelfPatch", "Run", dir / "patch.ini"), 1);
    EXPECT_EQ(nym::GetPrivateProfileInt("selfpatch", "RUN", dir / "patch.ini"), 1);
    EXPECT_EQ(nym::GetPrivateProfileInt("SelfPatch", "Bad", dir / "patch.ini"), 0);
    EXPECT_EQ(nym::GetPrivateProfileInt("SelfPatch", "None", dir / "patch.ini"), 0);
    EXPECT_EQ(nym::GetPrivateProfileInt("SelfPatch", "Run", dir / "missing.ini"), 0);
}

// One reading of Content-Range for the resumed download, which needs only
// where the part starts, and the repair, which needs the whole size too.
TEST(Http, ContentRangeFromRawHeaders) {
    const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n";
    const struct {
        std::string line;
        bool read, complete;
        uint64_t first, last, total;
    } cases[] = {
        {"Content-Range: bytes 5-14/100", true, true, 5, 14, 100},
        {"content-RANGE:\tBYTES 0-0/1", true, true, 0, 0, 1},
        {"Content-Range: bytes 7-9/*", true, false, 7, 0, 0},
        {"Content-Range: bytes 7-", true, false, 7, 0, 0},
        // The answer to a range past the end (416) names only the length.
        {"Content-Range: bytes */100", true, false, 0, 0, 100},
        {"Content-Range: bytes */", false, false, 0, 0, 0},
        {"Content-Range: bytes  5-9/10", false, false, 0, 0, 0},
        {"X-Content-Range: bytes 5-9/10", false, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        nym::CContentRange range;
        ASSERT_EQ(nym::ParseContentRange(head + c.line + "\r\n\r\n", &range), c.read);
        if (!c.read)
            continue;
        EXPECT_EQ(range.complete, c.complete);
        EXPECT_EQ(range.first, c.first);
        EXPECT_EQ(range.unsatisfied, c.line.find("*/") != std::string::npos);
        if (range.unsatisfied) {
            EXPECT_EQ(range.total, c.total);
        }
        if (c.complete) {
            EXPECT_EQ(range.last, c.last);
            EXPECT_EQ(range.total, c.total);
        }
    }
}

TEST(Http, RateLimitIsDigitsWithKOrMInEitherCase) {
    const struct {
        const char* text;
        bool read;
        uint64_t rate;
    } cases[] = {
        {"0", true, 0},
        {"1024", true, 1024},
        {"500K", true, 512000},
        {"2M", true, 2097152},
        {"007K", true, 7168},
        {"1048576M", true, uint64_t{1} << 40},
        {"1023", false, 0},
        {"1048577M", false, 0},
        {"", false, 0},
        {"K", false, 0},
        {"500k", true, 512000},
        {"2m", true, 2097152},
        {"2G", false, 0},
        {"2MB", false, 0},
        {"1.5M", false, 0},
        {"-1", false, 0},
        {"+2M", false, 0},
        {" 2M", false, 0},
        {"2M ", false, 0},
        {"99999999999999999999", false, 0},
        // Products past 64 bits, which would wrap to no cap or a small one.
        {"17592186044416M", false, 0},
        {"17592186044417M", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t rate = 77;
        ASSERT_EQ(nym::ParseRateLimit(c.text, &rate), c.read);
        EXPECT_EQ(rate, c.read ? c.rate : 77);
    }
}

// A reader faster than the cap, taking blocks as the pacer lets it on a
// simulated clock, away for three seconds in the middle (a question to the
// player, a slow disk): over any two seconds it gets the cap within a tenth.
TEST(Http, RatePacerHoldsAnyTwoSecondsWithinATenth) {
    const struct {
        uint64_t rate, block;
    } cases[] = {{2097152, 16384}, {512000, 16384}, {20480, 1024}};
    constexpr uint64_t kRunMs = 20000, kAwayFrom = 5000, kAwayUntil = 8000, kWindowMs = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        nym::CRatePacer pacer(c.rate);
        std::vector<uint64_t> taken(kRunMs, 0); // bytes per millisecond
        for (uint64_t now = 0; now < kRunMs;) {
            if (now >= kAwayFrom && now < kAwayUntil) {
                now = kAwayUntil;
            } else if (const uint64_t wait = pacer.WaitMs(now)) {
                now += wait;
            } else {
                // A block a millisecond: far faster than any cap here.
                pacer.Take(c.block, now);
                taken[now++] += c.block;
            }
        }
        uint64_t window = 0, most = 0, least = UINT64_MAX;
        for (uint64_t ms = 0; ms < kRunMs; ++ms) {
            window += taken[ms];
            if (ms >= kWindowMs)
                window -= taken[ms - kWindowMs];
            most = std::max(most, window);
            // Windows wholly while the reader reads.
            if (ms + 1 >= kWindowMs && (ms < kAwayFrom || ms + 1 >= kAwayUntil + kWindowMs))
                least = std::min(least, window);
        }
        const double cap = static_cast<double>(c.rate * kWindowMs / 1000);
        EXPECT_LE(static_cast<double>(most), cap * 1.1);
        EXPECT_GE(static_cast<double>(least), cap * 0.9);
    }
    // No cap: nothing waits.
    nym::CRatePacer none;
    none.Take(1 << 30, 0);
    EXPECT_EQ(none.WaitMs(1), 0u);
}

TEST(Process, KnowsItselfAndRunningPrograms) {
    const std::string exe = nym::GetExecutablePath();
    ASSERT_FALSE(exe.empty());
    const std::string name = exe.substr(exe.rfind('/') + 1);
    bool found = false;
    for (const std::string& n : nym::ListProcessNames())
        found = found || n == name;
    EXPECT_TRUE(found);
    EXPECT_EQ(nym::GetOsMajorVersion(), 0);
    EXPECT_FALSE(nym::StartProgram("/nonexistent/kx.exe", "-A", "/"));
}

// Another user's folder, a link or a folder open to others never holds the
// locks (it would make every start "already running"): the next candidate
// does, and the first refused one is named for the message.
TEST(NamedLock, LockFolderIsTheUsersOwn) {
    kxtest::TempDir dir;
    std::filesystem::create_directory(dir / "open");
    chmod((dir / "open").c_str(), 0777);
    std::filesystem::create_directory(dir / "target");
    chmod((dir / "target").c_str(), 0700);
    std::filesystem::create_directory_symlink(dir / "target", dir / "link");
    std::filesystem::create_directory(dir / "theirs");
    chmod((dir / "theirs").c_str(), 0700);
    const bool canGiveAway = chown((dir / "theirs").c_str(), getuid() + 1, getgid()) == 0;
    std::string refused;
    for (const char* bad : {"open", "link", "theirs"}) {
        if (std::string(bad) == "theirs" && !canGiveAway)
            continue;
        EXPECT_EQ(nym::CNamedLock::FirstPrivateFolder({dir / bad, dir / "new"}, &refused),
                  dir / "new/")
            << bad;
        EXPECT_EQ(refused, dir / bad);
    }
    struct stat st {};
    ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(nym::CNamedLock::FirstPrivateFolder({dir / "open", dir / "link"}, &refused), "");
    EXPECT_EQ(refused, dir / "open");
}

TEST(CrashReporter, WritesTheReportAndDiesOfTheSignal) {
    kxtest::TempDir dir;
    const std::string logPath = dir / "updater_log/Log_2026_02_03_09_05.txt";
    // An older report left readable by others.
    kxtest::WriteFile(logPath, "older\n");
    chmod(logPath.c_str(), 0644);
    pid_t pid = fork();
    if (pid == 0) {
        nym::BT_InitMailReport("updater_KOR/host/folder/327812", "mail.example", "dev@example",
                               logPath.c_str(),
                               [](intptr_t) { nym::BT_SetMailBody("recent lines"); });
        nym::BT_SetAgreementAskText("Send it?");
        raise(SIGSEGV);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string report = kxtest::ReadFile(logPath);
    EXPECT_NE(report.find("updater_KOR/host/folder/327812"), std::string::npos);
    EXPECT_NE(report.find("mail.example"), std::string::npos);
    EXPECT_NE(report.find("dev@example"), std::string::npos);
    EXPECT_NE(report.find("Send it?"), std::string::npos);
    EXPECT_NE(report.find("recent lines"), std::string::npos);
    // The signal's name, prepared when the reporter was armed.
    EXPECT_NE(report.find("Signal: Segmentation fault\n"), std::string::npos) << report;
    // The log may name the player's folders and servers: the user's alone.
    struct stat st {};
    ASSERT_EQ(stat(logPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Text, CredentialsLeaveEveryLoggedAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:Pw@mirror.example/patch/", "http://mirror.example/patch/"},
        {"https://u@h:8080/p", "https://h:8080/p"},
        {"http://a@b:c@host/x@y/", "http://host/x@y/"}, // the last @ before the path ends them
        {"http://host/a@b/", "http://host/a@b/"},       // an @ in the path is no credential
        {"http://host?q=a@b", "http://host?q=a@b"},
        {"user:pw@host/x", "host/x"}, // no scheme: what is no address is cleaned the same way
        {"", ""},
    };
    for (const auto& [address, logged] : cases)
        EXPECT_EQ(nym::WithoutCredentials(address), logged) << address;
}

TEST(Text, ControlBytesAreEscapedForTheTerminal) {
    const std::pair<std::string, std::string> cases[] = {
        {"kx\\b.txt", "kx\\b.txt"},
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"line\nfake: ok", "line\\x0afake: ok"},
        {"cr\r\x7f", "cr\\x0d\\x7f"},
        {"\xc2\x9b"
         "31m",
         "\\xc2\\x9b31m"},                                // a C1 control in UTF-8
        {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"}, // other UTF-8 stays
        {std::string("nul\0x", 5), "nul\\x00x"},
        // Bytes that are not UTF-8: a lone 0x9b is a control to some terminals.
        {"\xff.txt", "\\xff.txt"},
        {"a\x9b"
         "31m",
         "a\\x9b31m"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"}, // a surrogate
    };
    for (const auto& [name, shown] : cases)
        EXPECT_EQ(nym::EscapeControls(name), shown) << name;
}

} // namespace
