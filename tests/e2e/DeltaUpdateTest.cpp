// Updates by binary deltas against real nginx: a history of three revisions
// made by mkpatch --deltas (unsigned and signed), installations one and two
// revisions behind, a file the player changed, and a table of broken deltas
// and servers that must each end exactly as the whole patch would.
#include "PackUtil.h"
#include "Servers.h"
#include "TestUtil.h"
#include "platform/Crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const std::string kTool = KX_TOOL_BINARY;

void Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = kxtest::Run(argv, {}, 300);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
}

void Shell(const std::string& command) {
    auto r = kxtest::Run({"/bin/sh", "-c", command}, {}, 120);
    ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.err;
}

// A copy of bytes with a few regions replaced: what a game's update does to
// a large asset.
std::string Edited(std::string bytes, unsigned seed) {
    for (unsigned k = 0; k < 3; ++k) {
        const size_t at = (bytes.size() / 4) * (k + 1) + seed * 97;
        const std::string patch = kxtest::RandomBytes(3000, seed * 10 + k);
        bytes.replace(at, patch.size(), patch);
    }
    return bytes;
}

// Files and, for pack archives, their live entries; the launcher's own
// files and the server's lists are left out.
std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_directory() || rel.starts_with("updater") || rel.starts_with("kestrane-") ||
            rel.starts_with("release_manifest") || rel.ends_with("_v2.txt") ||
            rel == "qar_file_list.txt")
            continue;
        out[rel] = rel.ends_with(".qar") ? kxtest::PackLiveText(e.path().string())
                                         : kxtest::ReadFile(e.path().string());
    }
    return out;
}

// One request of nginx's access log.
struct Served {
    std::string path;
    unsigned status = 0;
    uint64_t bytes = 0;
};

std::vector<Served> AccessLog(const std::string& path) {
    std::vector<Served> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const size_t get = line.find("\"GET /");
        if (get == std::string::npos)
            continue;
        Served s;
        s.path = line.substr(get + 6, line.find(' ', get + 6) - get - 6);
        std::istringstream rest(line.substr(line.find('"', get + 1) + 1));
        rest >> s.status >> s.bytes;
        out.push_back(s);
    }
    return out;
}

uint64_t BytesOf(const std::vector<Served>& log, const std::string& path) {
    uint64_t sum = 0;
    for (const Served& s : log)
        if (s.path == path)
            sum += s.bytes;
    return sum;
}

bool WholeAnswer(const std::vector<Served>& log, const std::string& path) {
    for (const Served& s : log)
        if (s.path == path && s.status == 200)
            return true;
    return false;
}

// The lines of an index: "delta OFFSET SIZE SHA BASESIZE BASESHA NEWSIZE NEWSHA NAME".
struct IndexLine {
    uint64_t offset = 0, size = 0;
    std::string name;
};

std::vector<IndexLine> ReadIndex(const std::string& path) {
    std::vector<IndexLine> out;
    std::istringstream in(kxtest::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("delta "))
            continue;
        std::istringstream words(line.substr(6));
        IndexLine l;
        std::string skip;
        words >> l.offset >> l.size >> skip >> skip >> skip >> skip >> skip;
        std::getline(words >> std::ws, l.name);
        out.push_back(l);
    }
    return out;
}

uint64_t DeltaBytes(const std::string& index) {
    uint64_t sum = 0;
    for (const IndexLine& l : ReadIndex(index))
        sum += l.size;
    return sum;
}

// The history, made once: 1 a first release, 2 a patch changing plain files
// and a pack archive, 3 one changing plain files and adding one; each
// published with deltas, unsigned (server/) and signed (signed/).
class History {
public:
    History() {
        auto w = [&](const std::string& rel, const std::string& bytes) {
            kxtest::WriteFile(dir / rel, bytes);
        };
        fs::create_directories(dir / "empty");
        const std::string big = kxtest::RandomBytes(1500000, 1);
        const std::string asset = kxtest::RandomBytes(500000, 2);
        w("v1/data/big.bin", big);
        w("v1/data/asset.bin", asset);
        w("v1/data/note.txt", "note one");
        w("p/kx/a.txt", "entry a one");
        w("p/kx/b.txt", "entry b one");
        w("p/kx/keep.txt", kxtest::RandomBytes(30000, 3));
        Tool({"qar", "create", dir / "v1/kx/x.qar", dir / "p"});

        fs::copy(dir / "v1", dir / "v2", fs::copy_options::recursive);
        w("v2/data/big.bin", Edited(big, 1));
        w("v2/data/asset.bin", Edited(asset, 2));
        w("v2/data/note.txt", "note two");
        w("p/kx/a.txt", "entry a two");
        Tool({"qar", "create", dir / "v2/kx/x.qar", dir / "p"});

        fs::copy(dir / "v2", dir / "v3", fs::copy_options::recursive);
        w("v3/data/big.bin", Edited(Edited(big, 1), 3));
        w("v3/data/asset.bin", Edited(Edited(asset, 2), 4));
        w("v3/data/fresh.txt", "fresh in three");

        Tool({"keygen", dir / "key.pub", dir / "key.sec", "--no-password"});
    }

    // The server folder of the history, published on first use.
    std::string Server(bool signedRelease) {
        const std::string server = dir / (signedRelease ? "signed" : "server");
        if (fs::exists(server))
            return server;
        fs::create_directories(server);
        const char* trees[] = {"empty", "v1", "v2", "v3"};
        for (int n = 1; n <= 3; ++n) {
            std::vector<std::string> args{"mkpatch",    dir / trees[n - 1], dir / trees[n], server,
                                          "--revision", std::to_string(n),  "--deltas"};
            if (signedRelease) {
                args.push_back("--sign");
                args.push_back(dir / "key.sec");
            }
            Tool(args);
        }
        return server;
    }
    kxtest::TempDir dir;
};

History& Releases() {
    static History history;
    return history;
}

// An installation of a revision's tree, served by nginx from a server folder.
struct Installation {
    Installation(const std::string& server, const std::string& tree, const std::string& revision,
                 bool signedRelease, const std::string& directives = "")
        : nginx(server, root / "nginx", directives) {
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        fs::copy(Releases().dir / tree, install, fs::copy_options::recursive);
        fs::copy_file(KX_UPDATER_BINARY, install + "kestrane-updater");
        Configure(nginx.Url(), signedRelease);
        kxtest::WriteFile(install + "updater.revision.txt", revision);
    }
    void Configure(const std::string& url, bool signedRelease) {
        std::map<std::string, std::string> config{{"Revisions", url}};
        if (signedRelease) {
            const std::string key = kxtest::ReadFile(Releases().dir / "key.pub");
            config["ReleaseKey"] = key.substr(key.find('\n') + 1, 56);
        }
        kxtest::WriteFile(install + "updater.config.xml", kxtest::ConfigXml(config));
    }
    kxtest::RunResult Launcher() {
        return kxtest::Run({install + "kestrane-updater"}, kxtest::HeadlessLauncherEnv(root.Path()),
                           120);
    }
    std::vector<Served> Log() { return AccessLog(root / "nginx/access.log"); }
    // The run ends complete with the tree of revision 3 and nothing of its own left.
    void ExpectUpdated(const kxtest::RunResult& run) {
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(kxtest::ReadFile(install + "updater.revision.txt"), "3");
        EXPECT_TRUE(Tree(install) == Tree(Releases().dir / "v3")) << run.out << run.err;
        EXPECT_FALSE(fs::exists(install + "updater_delta"));
        EXPECT_FALSE(fs::exists(install + "updater.staging.txt"));
    }
    kxtest::TempDir root;
    std::string install = root / "install/";
    kxtest::NginxServer nginx;
};

class DeltaUpdate : public ::testing::TestWithParam<bool> {
protected:
    std::string Server() const { return Releases().Server(GetParam()); }
};

// Slack for what a route reads besides the deltas: the patch's and the
// delta archive's directories (a probe of 4 KiB each, then the directory)
// and the small entries no delta stands for.
constexpr uint64_t kSlack = 32768;

TEST_P(DeltaUpdate, OneRevisionBehindFetchesOnlyTheDeltas) {
    Installation inst(Server(), "v2", "2", GetParam());
    inst.ExpectUpdated(inst.Launcher());
    const auto log = inst.Log();
    const uint64_t deltas = DeltaBytes(Server() + "/deltas/3.txt");
    ASSERT_GT(deltas, 0u);
    EXPECT_FALSE(WholeAnswer(log, "3.zip"));
    EXPECT_FALSE(WholeAnswer(log, "deltas/3.zip"));
    const uint64_t sent = BytesOf(log, "3.zip") + BytesOf(log, "deltas/3.zip");
    EXPECT_LE(sent, deltas + kSlack);
    EXPECT_LT(sent * 10, fs::file_size(Server() + "/3.zip"));
}

// What the deltas saved is a result line of the run, not only a line of the log.
TEST_P(DeltaUpdate, TheRunSaysWhatTheDeltasSaved) {
    Installation inst(Server(), "v2", "2", GetParam());
    const auto run = inst.Launcher();
    inst.ExpectUpdated(run);
    EXPECT_NE(run.out.find("Revision 3: 2 files by delta, "), std::string::npos) << run.out;
}

TEST_P(DeltaUpdate, AFileThePlayerChangedComesWholeTheOthersByDelta) {
    Installation inst(Server(), "v2", "2", GetParam());
    kxtest::WriteFile(inst.install + "data/asset.bin", kxtest::RandomBytes(500000, 99));
    inst.ExpectUpdated(inst.Launcher());
    const auto log = inst.Log();
    EXPECT_FALSE(WholeAnswer(log, "3.zip"));
    // The changed file's entry (500 kB that do not compress) by ranges, the
    // large one by its delta only.
    const uint64_t patchBytes = BytesOf(log, "3.zip");
    EXPECT_GE(patchBytes, 500000u);
    EXPECT_LE(patchBytes + BytesOf(log, "deltas/3.zip"),
              500000u + DeltaBytes(Server() + "/deltas/3.txt") + kSlack);
}

TEST_P(DeltaUpdate, AFileRebuiltFromADeltaVerifiesAndRepairsAsAnyOther) {
    Installation inst(Server(), "v2", "2", GetParam());
    inst.ExpectUpdated(inst.Launcher());
    const auto run = [&](const char* option) {
        return kxtest::Run({inst.install + "kestrane-updater", option},
                           kxtest::HeadlessLauncherEnv(inst.root.Path()), 120);
    };
    auto verify = run("--verify");
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    std::string bytes = kxtest::ReadFile(inst.install + "data/big.bin");
    bytes[bytes.size() / 2] ^= 0x01;
    kxtest::WriteFile(inst.install + "data/big.bin", bytes);
    verify = run("--verify");
    EXPECT_EQ(verify.exitCode, 2) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("different: data/big.bin"), std::string::npos) << verify.out;
    const auto repair = run("--repair");
    EXPECT_EQ(repair.exitCode, 0) << repair.out << repair.err;
    EXPECT_TRUE(Tree(inst.install) == Tree(Releases().dir / "v3"));
}

TEST_P(DeltaUpdate, TwoRevisionsBehindGoRevisionByRevision) {
    Installation inst(Server(), "v1", "1", GetParam());
    inst.ExpectUpdated(inst.Launcher());
    const auto log = inst.Log();
    EXPECT_FALSE(WholeAnswer(log, "3.zip"));
    EXPECT_GT(BytesOf(log, "deltas/3.zip"), 0u);
    // The pack archive's entry of 2 comes by ranges too, signed or not.
    EXPECT_FALSE(WholeAnswer(log, "2.zip"));
    EXPECT_GT(BytesOf(log, "deltas/2.zip"), 0u);
}

INSTANTIATE_TEST_SUITE_P(SignedAndUnsigned, DeltaUpdate, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Signed" : "Unsigned"; });

// Puts other bytes in place of big.bin's delta: deltas/3.zip made again
// with them (stored, as mkpatch writes it) and the index line pointing at
// them with their SHA-256, so that only the bytes themselves are wrong.
void ReplaceDelta(const std::string& server, const std::string& bytesFile) {
    const std::string script = R"PY(
import hashlib, struct, sys, zipfile
server, name, data = sys.argv[1], 'data/big.bin', open(sys.argv[2], 'rb').read()
archive, index = server + '/deltas/3.zip', server + '/deltas/3.txt'
with zipfile.ZipFile(archive) as z:
    items = [(i.filename, z.read(i.filename)) for i in z.infolist()]
with zipfile.ZipFile(archive, 'w', zipfile.ZIP_STORED) as z:
    for n, d in items:
        z.writestr(n, data if n == name else d)
raw = open(archive, 'rb').read()
places = {}
with zipfile.ZipFile(archive) as z:
    for i in z.infolist():
        nlen, xlen = struct.unpack('<HH', raw[i.header_offset + 26:i.header_offset + 30])
        places[i.filename] = i.header_offset + 30 + nlen + xlen
lines = []
for line in open(index).read().splitlines():
    w = line.split(' ', 8)
    if w[0] == 'delta':
        w[1] = str(places[w[8]])
        if w[8] == name:
            w[2], w[3] = str(len(data)), hashlib.sha256(data).hexdigest()
    lines.append(' '.join(w))
open(index, 'w').write('\n'.join(lines) + '\n')
)PY";
    kxtest::WriteFile(server + "/../replace.py", script);
    Shell("python3 " + server + "/../replace.py " + server + " " + bytesFile);
}

struct BrokenCase {
    const char* name;
    std::function<void(const std::string& server, const std::string& work)> breakIt;
    const char* directives;
};

const BrokenCase kBroken[] = {
    {"DamagedDeltaArchive",
     [](const std::string& server, const std::string&) {
         for (const IndexLine& l : ReadIndex(server + "/deltas/3.txt")) {
             std::fstream f(server + "/deltas/3.zip",
                            std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(static_cast<std::streamoff>(l.offset + l.size / 2));
             const char c = static_cast<char>(f.get() ^ 0x40);
             f.seekp(static_cast<std::streamoff>(l.offset + l.size / 2));
             f.put(c);
         }
     },
     ""},
    {"DeltaForAnotherBase",
     [](const std::string& server, const std::string& work) {
         // Made against the installed bytes with one more at the end: a match
         // counts back from the reference's end, so every one is off by one.
         kxtest::WriteFile(work + "other",
                           kxtest::ReadFile(Releases().dir / "v2/data/big.bin") + "X");
         Shell("zstd -q --patch-from=" + work + "other " + Releases().dir / "v3/data/big.bin" +
               " -o " + work + "d");
         ReplaceDelta(server, work + "d");
     },
     ""},
    {"TruncatedDelta",
     [](const std::string& server, const std::string& work) {
         Shell("zstd -q --patch-from=" + Releases().dir / "v2/data/big.bin" + " " +
               Releases().dir / "v3/data/big.bin" + " -o " + work + "d");
         fs::resize_file(work + "d", fs::file_size(work + "d") / 2);
         ReplaceDelta(server, work + "d");
     },
     ""},
    {"HostileFrame",
     [](const std::string& server, const std::string& work) {
         // A frame asking for a 2 TiB window, then one raw block.
         const std::string frame("\x28\xb5\x2f\xfd\x00\xf8\x09\x00\x00\x41", 10);
         kxtest::WriteFile(work + "d", frame);
         ReplaceDelta(server, work + "d");
     },
     ""},
    {"ServerWithoutRanges", [](const std::string&, const std::string&) {}, "max_ranges 0;"},
    {"MissingDeltaArchive",
     [](const std::string& server, const std::string&) { fs::remove(server + "/deltas/3.zip"); },
     ""},
    {"IndexOfAnotherRevision",
     [](const std::string& server, const std::string&) {
         fs::copy_file(server + "/deltas/2.txt", server + "/deltas/3.txt",
                       fs::copy_options::overwrite_existing);
     },
     ""},
};

void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.name;
}

class BrokenDeltas : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenDeltas, EndAsTheWholePatchWould) {
    const BrokenCase& c = GetParam();
    kxtest::TempDir work;
    const std::string server = work / "server";
    fs::copy(Releases().Server(false), server, fs::copy_options::recursive);
    c.breakIt(server, work.Path());
    Installation inst(server, "v2", "2", false, c.directives);
    inst.ExpectUpdated(inst.Launcher());
    // Whatever fell back, the patch was never fetched more than once (its
    // directory, read before the route was given up, aside).
    EXPECT_LE(BytesOf(inst.Log(), "3.zip"), fs::file_size(server + "/3.zip") + kSlack);
}

INSTANTIATE_TEST_SUITE_P(Table, BrokenDeltas, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

// Puts the stored entry name of the archive from in place of the same
// entry of the archive at, which must be as long: only that entry's bytes
// and its CRC-32 change, so the archive stays whole and keeps its size.
void SwapStoredEntry(const std::string& at, const std::string& from, const std::string& name,
                     const std::string& work) {
    const std::string script = R"PY(
import struct, sys, zipfile
at, source, name = sys.argv[1:4]
raw = bytearray(open(at, 'rb').read())
with zipfile.ZipFile(source) as z:
    data = z.read(name)
with zipfile.ZipFile(at) as z:
    info = z.getinfo(name)
assert info.compress_type == zipfile.ZIP_STORED and info.compress_size == len(data)
local = info.header_offset
nlen, xlen = struct.unpack('<HH', raw[local + 26:local + 30])
start = local + 30 + nlen + xlen
raw[start:start + len(data)] = data
crc = struct.pack('<I', zipfile.crc32(data))
raw[local + 14:local + 18] = crc
if info.flag_bits & 8:
    d = start + len(data)
    d += 4 if raw[d:d + 4] == b'PK\x07\x08' else 0
    raw[d:d + 4] = crc
central = raw.rfind(b'PK\x01\x02' + raw[local + 4:local + 6])
while raw[central + 46:central + 46 + len(name)] != name.encode():
    central = raw.rfind(b'PK\x01\x02', 0, central)
raw[central + 16:central + 20] = crc
open(at, 'wb').write(raw)
)PY";
    kxtest::WriteFile(work + "swap.py", script);
    Shell("python3 " + work + "swap.py " + at + " " + from + " " + name);
}

// A signed installation at revision 1 whose server serves bad-2.zip (as
// large as 2.zip) for 2.zip: the route reads it by ranges, and the run ends
// with the whole patch failing its signed check, nothing of revision 2 in
// place; check looks at the installation.
void ExpectBadPatchRefused(const std::string& server, const std::string& work,
                           const std::function<void(const std::string&)>& check) {
    ASSERT_EQ(fs::file_size(server + "/bad-2.zip"), fs::file_size(server + "/2.zip"));
    kxtest::WriteFile(server + "/hostile.txt", "2.zip stale-always bad-2.zip\n");
    kxtest::FaultServer fault(server, work + "requests.log");
    Installation inst(server, "v1", "1", true);
    inst.Configure(fault.Url() + "hostile/", true);
    const auto run = inst.Launcher();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.ends_with("\n\n2.zip (975)\n")) << run.out << run.err;
    EXPECT_EQ(kxtest::ReadFile(inst.install + "updater.revision.txt"), "1");
    check(inst.install);
    // The route was taken: the patch was read by ranges first.
    const std::string requests = kxtest::ReadFile(work + "requests.log");
    EXPECT_NE(requests.find("/hostile/2.zip bytes="), std::string::npos) << requests;
}

// A server or mirror whose patch carries a pack archive other than the
// signed release's, the same size and whole as a zip archive: fetched by
// ranges it is held to the signed table and never merged, and the whole
// patch then fails its signed check. The pack archive of each row is what
// mkpatch makes between two trees of x.qar.
TEST(SignedDeltas, APackArchiveOtherThanTheSignedTablesIsNeverMerged) {
    using Entries = std::map<std::string, std::string>;
    const struct {
        const char* name;
        Entries was, now;
    } cases[] = {
        // Revision 2's a.txt with one byte other.
        {"an entry with other bytes",
         {{"a.txt", "entry a one"}, {"b.txt", "entry b one"}},
         {{"a.txt", "entry a tw0"}, {"b.txt", "entry b one"}}},
        // b.txt as the table lists it, in place of the a.txt of revision 2.
        {"the changed entry left out",
         {{"a.txt", "entry a one"}},
         {{"a.txt", "entry a one"}, {"b.txt", "entry b one"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::TempDir work;
        const auto tree = [&](const std::string& name, const Entries& entries) {
            fs::copy(Releases().dir / "v1", work / name, fs::copy_options::recursive);
            for (const auto& [entry, bytes] : entries)
                kxtest::WriteFile(work / (name + "-p/kx/") + entry, bytes);
            kxtest::WriteFile(work / (name + "-p/kx/keep.txt"), kxtest::RandomBytes(30000, 3));
            fs::remove(work / (name + "/kx/x.qar"));
            Tool({"qar", "create", work / (name + "/kx/x.qar"), work / (name + "-p")});
        };
        tree("was", c.was);
        tree("now", c.now);
        Tool({"mkpatch", work / "was", work / "now", work / "bad", "--revision", "2"});
        const std::string server = work / "server";
        fs::copy(Releases().Server(true), server, fs::copy_options::recursive);
        fs::copy_file(server + "/2.zip", server + "/bad-2.zip");
        SwapStoredEntry(server + "/bad-2.zip", work / "bad/2.zip", "kx/x.qar", work.Path());
        ExpectBadPatchRefused(server, work.Path(), [](const std::string& install) {
            EXPECT_EQ(kxtest::PackLive(install + "kx/x.qar")["kx\\a.txt"], "entry a one");
        });
    }
}

// A server or mirror whose patch directory leaves out a file the signed
// table says the patch carries (its name made a folder's, the archive the
// same size): the route never records the revision without it, and the
// whole patch then fails its signed check.
TEST(SignedDeltas, AFileLeftOutOfThePatchDirectoryIsNeverSkipped) {
    kxtest::TempDir work;
    const std::string server = work / "server";
    fs::copy(Releases().Server(true), server, fs::copy_options::recursive);
    kxtest::WriteFile(work / "hide.py", R"PY(
import sys
at, name, hidden = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
raw = bytearray(open(at, 'rb').read())
at_central = raw.find(b'PK\x01\x02')
spot = raw.find(name, at_central)
assert spot > 0 and len(name) == len(hidden)
raw[spot:spot + len(name)] = hidden
open(sys.argv[4], 'wb').write(raw)
)PY");
    Shell("python3 " + work / "hide.py " + server + "/2.zip data/note.txt data/note.tx/ " + server +
          "/bad-2.zip");
    ExpectBadPatchRefused(server, work.Path(), [](const std::string& install) {
        EXPECT_EQ(kxtest::ReadFile(install + "data/note.txt"), "note one");
    });
}

// The offset of an entry's local header in a zip archive.
uint64_t EntryOffset(const std::string& archive, const std::string& nameEnd) {
    const auto r = kxtest::Run({"/usr/bin/python3", "-c",
                                "import sys, zipfile\n"
                                "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                "    if i.filename.endswith(sys.argv[2]): print(i.header_offset)",
                                archive, nameEnd});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return std::stoull(r.out);
}

// The server fails once the deltas are in: the entry of a file the player
// changed (asset.bin) cannot be had by its range, nor the patch whole.
// Nothing of the installation may have changed then, as when a whole
// patch's download fails; with the server back, the next run ends as the
// whole patch would.
TEST(DeltaRoute, AServerLostAfterTheDeltasLeavesTheInstalledRevision) {
    const std::string server = Releases().Server(false);
    const uint64_t asset = EntryOffset(server + "/3.zip", "asset.bin");
    const std::string directives = "location = /3.zip { if ($http_range = \"\") { return 500; } "
                                   "if ($http_range ~ \"^bytes=(" +
                                   std::to_string(asset) + "|" + std::to_string(asset + 30) +
                                   ")-\") { return 500; } }";
    Installation inst(server, "v2", "2", false, directives);
    const std::string mine = kxtest::RandomBytes(500000, 99);
    kxtest::WriteFile(inst.install + "data/asset.bin", mine);
    auto before = Tree(inst.install);
    const auto failed = inst.Launcher();
    EXPECT_NE(failed.exitCode, 0) << failed.out << failed.err;
    const auto log = inst.Log();
    ASSERT_GT(BytesOf(log, "deltas/3.zip"), 0u);
    ASSERT_TRUE(std::any_of(log.begin(), log.end(),
                            [](const Served& s) { return s.path == "3.zip" && s.status == 500; }));
    EXPECT_EQ(kxtest::ReadFile(inst.install + "updater.revision.txt"), "2");
    auto after = Tree(inst.install);
    after.erase("3.zip"); // what a failed download keeps to resume
    EXPECT_TRUE(after == before) << failed.out << failed.err;

    kxtest::NginxServer back(server, inst.root / "nginx-back");
    kxtest::WriteFile(inst.install + "updater.config.xml",
                      kxtest::ConfigXml({{"Revisions", back.Url()}}));
    inst.ExpectUpdated(inst.Launcher());
}

// A disk too full for a rebuilt copy ends the update as a full disk during
// extraction does (the system's reason, the file as it was), rather than
// fetching the patch whole, which could not fit either; with room, the next
// run completes.
TEST(DeltaRoute, AFullDiskDuringARebuildEndsTheUpdate) {
    const std::string server = Releases().Server(false);
    Installation inst(server, "v2", "2", false);
    const std::string small = inst.root / "small";
    fs::create_directory(small);
    // Room for the installation and the route's scratch, not for big.bin's copy.
    uint64_t used = 0;
    for (auto& e : fs::recursive_directory_iterator(inst.install))
        if (e.is_regular_file())
            used += (e.file_size() + 4095) / 4096 * 4096 + 4096;
    const std::string size = std::to_string((used + 600000) / 1024) + "k";
    if (std::system(
            ("mount -t tmpfs -o size=" + size + " tmpfs " + small + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no small file system can be mounted here (needs root)";
    // Unmounted whatever fails below.
    struct Unmount {
        std::string at;
        ~Unmount() { EXPECT_EQ(std::system(("umount " + at).c_str()), 0); }
    } unmount{small};
    const std::string install = small + "/";
    const auto run = [&] {
        return kxtest::Run({install + "kestrane-updater"},
                           kxtest::HeadlessLauncherEnv(inst.root.Path()), 120);
    };
    Shell("cp -a " + inst.install + ". " + install);
    const auto full = run();
    EXPECT_NE(full.exitCode, 0) << full.out << full.err;
    EXPECT_NE((full.out + full.err).find("FailedUpdateFile"), std::string::npos)
        << full.out << full.err;
    EXPECT_NE((full.out + full.err).find("No space left on device"), std::string::npos)
        << full.out << full.err;
    EXPECT_EQ(kxtest::ReadFile(install + "updater.revision.txt"), "2");
    EXPECT_TRUE(kxtest::ReadFile(install + "data/big.bin") ==
                kxtest::ReadFile(Releases().dir / "v2/data/big.bin"));
    // Neither the patch whole nor big.bin's entry was fetched for it.
    EXPECT_LE(BytesOf(inst.Log(), "3.zip"), kSlack);
    EXPECT_FALSE(fs::exists(install + "updater.staging.txt"));

    Shell("mount -o remount,size=" + std::to_string(used / 1024 + 8192) + "k " + small);
    const auto after = run();
    EXPECT_EQ(after.exitCode, 0) << after.out << after.err;
    EXPECT_EQ(kxtest::ReadFile(install + "updater.revision.txt"), "3");
    EXPECT_TRUE(Tree(install) == Tree(Releases().dir / "v3"));
    EXPECT_FALSE(fs::exists(install + "updater.staging.txt"));
}

// A cancel answered yes while a large file is rebuilt from its delta: the
// update's cancel, not a download's, and nothing of the revision in place;
// the next run completes. A second, small delta after the large one keeps
// the rebuild going while the answer comes.
TEST(DeltaRoute, ACancelDuringARebuildIsTheUpdatesCancel) {
    const std::string dir = Releases().dir / "huge/";
    if (!fs::exists(dir + "server")) {
        const std::string big = kxtest::RandomBytes(48 << 20, 5);
        kxtest::WriteFile(dir + "v1/data/a-huge.bin", big);
        kxtest::WriteFile(dir + "v1/data/z.bin", kxtest::RandomBytes(300000, 6));
        fs::copy(dir + "v1", dir + "v2", fs::copy_options::recursive);
        kxtest::WriteFile(dir + "v2/data/a-huge.bin", Edited(big, 5));
        kxtest::WriteFile(dir + "v2/data/z.bin",
                          Edited(kxtest::ReadFile(dir + "v1/data/z.bin"), 6));
        fs::create_directories(dir + "empty");
        Tool({"mkpatch", dir + "empty", dir + "v1", dir + "server", "--revision", "1"});
        Tool({"mkpatch", dir + "v1", dir + "v2", dir + "server", "--revision", "2", "--deltas",
              "--delta-level", "3"});
    }
    Installation inst(dir + "server", "huge/v1", "1", false);
    const auto cancelled =
        kxtest::Run({"/usr/bin/python3", KX_SOURCE_DIR "/tests/servers/ptyanswer.py",
                     "Updating 'data/a-huge.bin'", "0", "CancelQuestion", "y", "0", "120",
                     inst.install + "kestrane-updater"},
                    kxtest::HeadlessLauncherEnv(inst.root.Path()), 150);
    EXPECT_EQ(cancelled.exitCode, 1) << cancelled.out;
    EXPECT_NE(cancelled.out.find("CancelledUpdate (1352)"), std::string::npos) << cancelled.out;
    EXPECT_EQ(cancelled.out.find("CancelledDownload"), std::string::npos) << cancelled.out;
    EXPECT_EQ(kxtest::ReadFile(inst.install + "updater.revision.txt"), "1");
    EXPECT_TRUE(Tree(inst.install) == Tree(dir + "v1"));
    EXPECT_FALSE(fs::exists(inst.install + "updater.staging.txt"));

    const auto next = inst.Launcher();
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_EQ(kxtest::ReadFile(inst.install + "updater.revision.txt"), "2");
    EXPECT_TRUE(Tree(inst.install) == Tree(dir + "v2"));
}

// Every "done / total" byte figure of a terminal's progress lines, in kB.
std::vector<std::pair<double, double>> ByteFigures(const std::string& out) {
    std::vector<std::pair<double, double>> figures;
    const auto kilobytes = [](double n, const std::string& unit) {
        return unit == "MB" ? n * 1024 : n;
    };
    std::istringstream words(out);
    std::vector<std::string> w;
    for (std::string word; words >> word;)
        w.push_back(word);
    for (size_t i = 0; i + 4 < w.size(); ++i)
        if (w[i + 2] == "/" && (w[i + 1] == "kB" || w[i + 1] == "MB") &&
            (w[i + 4].starts_with("kB") || w[i + 4].starts_with("MB")))
            try {
                figures.emplace_back(
                    kilobytes(std::stod(w[i].substr(w[i].find_last_not_of("0123456789.") + 1)),
                              w[i + 1]),
                    kilobytes(std::stod(w[i + 3]), w[i + 4].substr(0, 2)));
            } catch (const std::exception&) {
            }
    return figures;
}

// A cancel answered yes while the patch's entries come by ranges (a server
// that falls silent in the middle of one): the update's cancel, as during a
// rebuild, since nothing resumes the route; the next run completes. The
// range fetch is shown as the patch's download, its figures never beyond
// what it plans to fetch.
TEST(DeltaRoute, ACancelDuringTheRangeFetchIsTheUpdatesCancel) {
    kxtest::TempDir work;
    const std::string server = work / "server";
    fs::copy(Releases().Server(false), server, fs::copy_options::recursive);
    kxtest::WriteFile(server + "/hostile.txt", "3.zip pause 120\n");
    kxtest::FaultServer fault(server, work / "requests.log");
    Installation inst(server, "v2", "2", false);
    inst.Configure(fault.Url() + "hostile/", false);
    // A file the player changed: its 500 kB entry comes by a range.
    kxtest::WriteFile(inst.install + "data/asset.bin", kxtest::RandomBytes(500000, 99));
    // Long enough to wait out the silence: only the cancel ends the fetch.
    auto env = kxtest::HeadlessLauncherEnv(inst.root.Path());
    env["KESTRANE_HTTP_TIMEOUT_MS"] = "200000";
    const auto cancelled = kxtest::Run(
        {"/usr/bin/python3", KX_SOURCE_DIR "/tests/servers/ptyanswer.py", "Downloading '", "3",
         "CancelQuestion", "y", "0", "120", inst.install + "kestrane-updater"},
        env, 150);
    EXPECT_EQ(cancelled.exitCode, 1) << cancelled.out;
    EXPECT_NE(cancelled.out.find("CancelledUpdate (1352)"), std::string::npos) << cancelled.out;
    EXPECT_EQ(cancelled.out.find("CancelledDownload"), std::string::npos) << cancelled.out;
    // The silent range is the last thing shown before the question.
    const std::string before = cancelled.out.substr(0, cancelled.out.find("CancelQuestion"));
    EXPECT_EQ(before.rfind("Downloading '"), before.rfind("Downloading '3.zip'")) << before;
    const auto figures = ByteFigures(cancelled.out);
    EXPECT_FALSE(figures.empty()) << cancelled.out;
    for (const auto& [done, total] : figures)
        EXPECT_LE(done, total) << cancelled.out;
    EXPECT_EQ(kxtest::ReadFile(inst.install + "updater.revision.txt"), "2");
    EXPECT_FALSE(fs::exists(inst.install + "updater_delta"));

    inst.ExpectUpdated(inst.Launcher());
}

} // namespace
