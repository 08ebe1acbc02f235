// Releases served through real caches on 127.0.0.1: squid as the players'
// forward proxy with its default freshness rules, varnish as an edge cache
// in front of the origin, and the origin settings the publisher's guide
// gives for nginx.
#include "Servers.h"
#include "TestUtil.h"
#include "updater/formats/FileNames.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string kTool = KX_TOOL_BINARY;
const std::string kGuideConf = KX_SOURCE_DIR "/dist/nginx/kestrane-patches.conf";
// The line the publisher's guide puts in the server block (or in a location
// with headers of its own) beside the file.
const std::string kGuideHeader = "add_header Cache-Control $kestrane_cache_control always;";

// nginx serving root with the guide's settings, where the guide puts them;
// directives: the publisher's own, in the server block.
std::unique_ptr<kxtest::NginxServer> GuideOrigin(const std::string& root,
                                                 const std::string& scratch,
                                                 const std::string& directives = kGuideHeader) {
    return std::make_unique<kxtest::NginxServer>(root, scratch, directives, "", "",
                                                 "include " + kGuideConf + ";");
}

// One HTTP/1.0 request to 127.0.0.1:port as a plain client sends it (no cache
// directive); the whole answer, headers included, or "" after 30 seconds.
std::string HttpGet(int port, const std::string& target, const std::string& headers = "") {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + target +
                                    " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\n" + headers + "\r\n";
        if (write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            pollfd p{s, POLLIN, 0};
            char buffer[65536];
            while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 1000) >= 0) {
                if (!(p.revents & (POLLIN | POLLHUP)))
                    continue;
                const ssize_t n = read(s, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                answer.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    close(s);
    return answer;
}

std::string Body(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// A plain client behind the cache (another player's older launcher) reads
// every name a release rewrites: from then on the cache holds them. prefix:
// the origin's address for a forward proxy, "/" for an edge.
void ReadFixedNamesThrough(int cachePort, const std::string& prefix) {
    for (const char* name :
         {kHistoryList, kPreparedList, kPackList, kManifestName, kManifestSignatureName})
        HttpGet(cachePort, prefix + name);
}

// The environment that sends plain HTTP through proxy, or through none
// whatever the caller's environment says. libcurl takes the proxy from
// http_proxy (never HTTP_PROXY) and goes around it for the hosts no_proxy
// names.
std::map<std::string, std::string> ProxyEnv(const std::string& proxy) {
    std::map<std::string, std::string> env;
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"})
        env[v] = "";
    env["http_proxy"] = proxy;
    return env;
}

const char kSkipReason[] = " is not installed (scripts/bootstrap.sh installs it)";

// A game's publisher: revision 1 made from nothing, revision 2 published
// later, optionally signed; and the installations that update from it.
class Publisher : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "v0");
        kxtest::WriteFile(root / "v1/data/a.txt", "a1");
        kxtest::WriteFile(root / "v1/data/big.bin", kxtest::RandomBytes(300000, 1));
        kxtest::WriteFile(root / "v2/data/a.txt", "a2");
        kxtest::WriteFile(root / "v2/data/big.bin", kxtest::RandomBytes(300000, 2));
        kxtest::WriteFile(root / "v2/release/kx.sh", "the new game");
        fs::create_directories(root / "run");
    }
    void Tool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kTool};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = kxtest::Run(argv, {}, 120);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    void Sign() {
        Tool({"keygen", root / "key.pub", root / "key.sec", "--no-password"});
        std::string line = kxtest::ReadFile(root / "key.pub");
        releaseKey = line.substr(line.find('\n') + 1);
        releaseKey.pop_back();
    }
    void Publish(int revision) {
        std::vector<std::string> args{"mkpatch",
                                      root / ("v" + std::to_string(revision - 1)),
                                      root / ("v" + std::to_string(revision)),
                                      server,
                                      "--revision",
                                      std::to_string(revision)};
        if (!releaseKey.empty()) {
            args.push_back("--sign");
            args.push_back(root / "key.sec");
        }
        Tool(args);
    }
    // Every file of the server folder as if written two days ago.
    void AgeServerFiles() {
        const auto then = fs::file_time_type::clock::now() - std::chrono::hours(48);
        for (const auto& e : fs::recursive_directory_iterator(server))
            if (e.is_regular_file())
                fs::last_write_time(e.path(), then);
    }
    // An installation of the tree of revision at that revision, optionally
    // with the first part of a patch already downloaded.
    void Install(const std::string& name, int revision, const std::string& address,
                 const std::string& partialPatch = "") {
        const std::string folder = root / name;
        fs::remove_all(folder);
        fs::copy(root / ("v" + std::to_string(revision)), folder, fs::copy_options::recursive);
        fs::copy_file(KX_UPDATER_BINARY, folder + "/kestrane-updater");
        kxtest::WriteFile(folder + "/updater.revision.txt", std::to_string(revision));
        kxtest::WriteFile(
            folder + "/updater.config.xml",
            kxtest::ConfigXml(
                {{"Revisions", address}, {"ReleaseKey", releaseKey.empty() ? "-" : releaseKey}}));
        if (!partialPatch.empty()) {
            const std::string bytes = kxtest::ReadFile(server + "/" + partialPatch);
            kxtest::WriteFile(folder + "/" + partialPatch, bytes.substr(0, bytes.size() / 2));
        }
    }
    // The launcher of an installation in the terminal, through proxy when given.
    kxtest::RunResult Start(const std::string& name, const std::string& proxy = "") {
        auto env = kxtest::HeadlessLauncherEnv(root.Path());
        env["KESTRANE_HTTP_TIMEOUT_MS"] = "15000";
        env.merge(ProxyEnv(proxy));
        return kxtest::Run({root / name + "/kestrane-updater"}, env, 120);
    }
    // How many times the origin, nginx with its scratch folder in root/nginx,
    // was asked for name.
    size_t OriginFetches(const std::string& name) {
        const std::string log = kxtest::ReadFile(root / "nginx/access.log");
        size_t count = 0;
        for (size_t at = log.find("GET /" + name + " "); at != std::string::npos;
             at = log.find("GET /" + name + " ", at + 1))
            ++count;
        return count;
    }
    void ExpectRevision2(const std::string& name) {
        EXPECT_EQ(kxtest::ReadFile(root / name + "/updater.revision.txt"), "2");
        EXPECT_EQ(kxtest::ReadFile(root / name + "/data/a.txt"), "a2");
        EXPECT_TRUE(kxtest::ReadFile(root / name + "/data/big.bin") ==
                    kxtest::ReadFile(root / "v2/data/big.bin"));
        EXPECT_EQ(kxtest::ReadFile(root / name + "/release/kx.sh"), "the new game");
    }

    kxtest::TempDir root;
    const std::string server = root / "server";
    std::string releaseKey;
};

// A player behind squid with its default rules: the lists had not changed
// for two days when revision 2 came out, so squid holds them as fresh for
// hours. The next run must still install revision 2.
class CachesForwardProxy : public Publisher, public ::testing::WithParamInterface<bool> {};

TEST_P(CachesForwardProxy, ReleaseAfterTwoQuietDaysIsInstalled) {
    if (!fs::exists("/usr/sbin/squid"))
        GTEST_SKIP() << "squid" << kSkipReason;
    if (GetParam())
        Sign();
    Publish(1);
    AgeServerFiles();
    const std::string history1 = kxtest::ReadFile(server + "/revisions_v2.txt");
    kxtest::NginxServer nginx(server, root / "nginx");
    kxtest::SquidProxy squid;
    Install("install", 1, nginx.Url());
    auto r = Start("install", squid.Url());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ReadFixedNamesThrough(squid.Port(), nginx.Url());

    Publish(2);
    // The cache really holds the old history: a client that asks nothing
    // special gets it.
    ASSERT_EQ(Body(HttpGet(squid.Port(), nginx.Url() + "revisions_v2.txt")), history1);

    r = Start("install", squid.Url());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ExpectRevision2("install");
    // The launcher went through the proxy, not around it.
    EXPECT_NE(squid.AccessLog().find(nginx.Url() + "2.zip"), std::string::npos)
        << squid.AccessLog();
}

INSTANTIATE_TEST_SUITE_P(Releases, CachesForwardProxy, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Signed" : "Unsigned"; });

// Two players behind one squid, each updating from nothing: the second
// one's patches come from squid's store and the origin sends each patch
// once. Squid stores no partial answer, so a download from byte 0 must ask
// for no range.
class CachesSharedProxy : public Publisher {};

TEST_F(CachesSharedProxy, TheSecondPlayersPatchesAreCacheHits) {
    if (!fs::exists("/usr/sbin/squid"))
        GTEST_SKIP() << "squid" << kSkipReason;
    Publish(1);
    Publish(2);
    const auto origin = GuideOrigin(server, root / "nginx");
    kxtest::SquidProxy squid;
    for (const char* player : {"a", "b"}) {
        SCOPED_TRACE(player);
        Install(player, 0, origin->Url());
        auto r = Start(player, squid.Url());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ExpectRevision2(player);
    }
    const std::string proxyLog = squid.AccessLog();
    for (const std::string patch : {"1.zip", "2.zip"}) {
        SCOPED_TRACE(patch);
        EXPECT_EQ(OriginFetches(patch), 1u) << kxtest::ReadFile(root / "nginx/access.log");
        // The second player's request, the last squid logged for it.
        const size_t last = proxyLog.rfind(" " + origin->Url() + patch + " ");
        ASSERT_NE(last, std::string::npos) << proxyLog;
        const size_t line = proxyLog.rfind('\n', last) + 1;
        EXPECT_NE(proxyLog.substr(line, last - line).find("_HIT/200"), std::string::npos)
            << proxyLog;
    }
}

// An edge cache in front of the origin that keeps the lists for a week
// whatever anyone asks, with only the manifest fresh: a signed release
// published behind it installs; whole and resumed downloads pass through it,
// ranges answered on a miss (the edge fetches the whole file from the
// origin) and on a hit.
class CachesEdge : public Publisher {};

TEST_F(CachesEdge, SignedReleasesInstallThroughIt) {
    if (!fs::exists("/usr/sbin/varnishd"))
        GTEST_SKIP() << "varnish" << kSkipReason;
    Sign();
    Publish(1);
    const auto origin = GuideOrigin(server, root / "nginx");
    kxtest::VarnishCache edge(origin->Port(), root / "varnish");
    const std::string history1 = kxtest::ReadFile(server + "/revisions_v2.txt");
    Install("a", 1, edge.Url());
    auto r = Start("a");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ReadFixedNamesThrough(edge.Port(), "/");

    Publish(2);
    ASSERT_EQ(Body(HttpGet(edge.Port(), "/revisions_v2.txt")), history1);
    ASSERT_EQ(OriginFetches("2.zip"), 0u);

    struct Case {
        const char* name;
        std::string installation;
        int revision;
        std::string partial;
    };
    const Case cases[] = {
        {"resumed on a miss", "b", 1, "2.zip"},
        {"whole", "a", 1, ""},
        {"resumed on a hit", "c", 1, "2.zip"},
        {"full update from nothing", "d", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.installation != "a")
            Install(c.installation, c.revision, edge.Url(), c.partial);
        r = Start(c.installation);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ExpectRevision2(c.installation);
    }
    // The edge served every one from its single copy.
    EXPECT_EQ(OriginFetches("2.zip"), 1u);
    EXPECT_EQ(OriginFetches("1.zip"), 1u);

    // The range itself, as the launcher's download asks it: on a miss and on
    // a hit the edge answers from the byte asked.
    // A patch uploaded ahead of the lists that will name it: no run asked
    // for it yet.
    const std::string ahead = "9.zip";
    const std::string bytes = kxtest::RandomBytes(200000, 9);
    kxtest::WriteFile(server + "/" + ahead, bytes);
    for (const char* when : {"miss", "hit"}) {
        SCOPED_TRACE(when);
        kxtest::WriteFile(root / "part.txt", bytes.substr(0, 100));
        auto f = kxtest::Run(
            {kTool, "fetch", edge.Url() + ahead, root / "part.txt", "--resume", "--require-ranges"},
            ProxyEnv(""));
        EXPECT_EQ(f.exitCode, 0) << f.err;
        EXPECT_NE(f.err.find("resumed at byte 100\n"), std::string::npos) << f.err;
        EXPECT_TRUE(kxtest::ReadFile(root / "part.txt") == bytes);
    }
    EXPECT_EQ(OriginFetches(ahead), 1u);
}

// The origin settings of the publisher's guide, as nginx serves them from
// the very file the guide shows: no-cache on every name a release reuses and
// on every error, a year on names made per revision, ranges on; alike at the
// root or below a prefix, with root or alias, beside the publisher's own
// locations.
TEST(CachesOrigin, GuideSettingsGiveEachKindOfFileItsHeaders) {
    kxtest::TempDir root;
    const std::string reused = "no-cache";
    const std::string kept = "public, max-age=31536000, immutable";
    const std::pair<std::string, std::string> files[] = {
        {"revisions_v2.txt", reused},
        {"prepare_revision_v2.txt", reused},
        {"QAR_FOLDER/qar_file_list.txt", reused},
        {"release_manifest.txt", reused},
        {"release_manifest.txt.minisig", reused},
        {"release_manifest.txt.0123456789ABCDEF.minisig", reused},
        {"notice.html", reused},
        {"8.zip", kept},
        {"9.z01", kept},
        {"9.z100", kept},
        {"full-8.zip", kept},
        {"tables/8.txt", kept},
        {"lists/" + std::string(64, 'a') + ".txt", kept},
        {"deltas/8.zip", kept},
        {"deltas/8.txt", kept},
    };
    for (const auto& [name, cacheControl] : files)
        kxtest::WriteFile(root / ("patch/" + name), kxtest::RandomBytes(2000, 3));
    fs::create_directories(root / "site");
    const std::string folder = root / "patch/";
    const struct {
        const char* name;
        std::string root, prefix, directives;
    } layouts[] = {
        {"the folder at the root", folder, "/", kGuideHeader},
        {"below a prefix with alias, beside the publisher's location /", root / "site", "/kx/",
         kGuideHeader + "\n    location / { }\n    location /kx/ { alias " + folder + "; }"},
        {"below a prefix with root", root.Path(), "/patch/",
         kGuideHeader + "\n    location / { return 404; }\n    location /patch/ { }"},
        // A prefix named like a folder mkpatch makes: only mkpatch's own
        // names in such folders are kept.
        {"below a prefix named lists", root / "site", "/lists/",
         kGuideHeader + "\n    location /lists/ { alias " + folder + "; }"},
        {"in a location with headers of its own", root / "site", "/kx/",
         "location /kx/ {\n      alias " + folder +
             ";\n      add_header X-Frame-Options DENY;\n      " + kGuideHeader + "\n    }"},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const auto nginx = GuideOrigin(layout.root, root / "nginx", layout.directives);
        for (const auto& [name, cacheControl] : files) {
            SCOPED_TRACE(name);
            const std::string answer =
                HttpGet(nginx->Port(), layout.prefix + name, "Range: bytes=1000-\r\n");
            EXPECT_EQ(answer.rfind("HTTP/1.1 206", 0), 0u) << answer.substr(0, 200);
            EXPECT_NE(answer.find("\r\nCache-Control: " + cacheControl + "\r\n"), std::string::npos)
                << answer.substr(0, answer.find("\r\n\r\n"));
            EXPECT_EQ(Body(answer).size(), 1000u);
        }
        // A missing list must not be kept either (it may be uploaded a moment
        // later); a missing patch gets no year-long promise, nor does a range
        // past a patch's end without a no-cache beside it.
        const std::string missingList =
            HttpGet(nginx->Port(), layout.prefix + "QAR_FOLDER/none.txt");
        EXPECT_NE(missingList.find("\r\nCache-Control: no-cache\r\n"), std::string::npos);
        const std::string missingPatch = HttpGet(nginx->Port(), layout.prefix + "77.zip");
        EXPECT_EQ(missingPatch.rfind("HTTP/1.1 404", 0), 0u);
        EXPECT_EQ(missingPatch.find("immutable"), std::string::npos) << missingPatch;
        const std::string pastTheEnd =
            HttpGet(nginx->Port(), layout.prefix + "8.zip", "Range: bytes=5000-\r\n");
        EXPECT_EQ(pastTheEnd.rfind("HTTP/1.1 416", 0), 0u);
        EXPECT_NE(pastTheEnd.find("\r\nCache-Control: no-cache\r\n"), std::string::npos)
            << pastTheEnd;
    }
    // The guide shows this very file.
    EXPECT_NE(kxtest::ReadFile(KX_SOURCE_DIR "/README.md").find(kxtest::ReadFile(kGuideConf)),
              std::string::npos);
}

} // namespace
