// kestrane-tool qar against Python's zipfile as the outside reference.
#include "TestUtil.h"
#include "zip/ZipDeflate.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace {

const std::string kTool = KX_TOOL_BINARY;
const char kPasswordHex[] = "682f769231790884387a6b29bdddbaea27617dceebacea5513267f597c1733146e9761"
                            "3611519e8577283c813eab8123";

class QarTool : public ::testing::Test {
protected:
    void SetUp() override {
        kxtest::WriteFile(dir / "src/Readme.TXT", "read me\n");
        kxtest::WriteFile(dir / "src/xml/items.xml", std::string(50000, 'x') + "<items/>");
        kxtest::WriteFile(dir / "src/xml/deep/empty.bin", "");
        auto r = kxtest::Run({kTool, "qar", "create", dir / "p.qar", dir / "src"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    kxtest::TempDir dir;
};

TEST_F(QarTool, CreateListCatExtract) {
    auto list = kxtest::Run({kTool, "qar", "list", dir / "p.qar"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(list.out, "e5a1a605 8 Readme.TXT\n"
                        "00000000 0 xml/deep/empty.bin\n"
                        "d6ab80f3 50008 xml/items.xml\n");
    auto cat = kxtest::Run({kTool, "qar", "cat", dir / "p.qar", "XML/ITEMS.xml"});
    EXPECT_EQ(cat.exitCode, 0);
    EXPECT_EQ(cat.out, kxtest::ReadFile(dir / "src/xml/items.xml"));
    EXPECT_EQ(kxtest::Run({kTool, "qar", "cat", dir / "p.qar", "nothing"}).exitCode, 4);
    auto extract = kxtest::Run({kTool, "qar", "extract", dir / "p.qar", dir / "out"});
    EXPECT_EQ(extract.exitCode, 0) << extract.err;
    EXPECT_EQ(kxtest::ReadFile(dir / "out/xml/items.xml"),
              kxtest::ReadFile(dir / "src/xml/items.xml"));
    EXPECT_EQ(kxtest::ReadFile(dir / "out/Readme.TXT"), "read me\n");
    EXPECT_TRUE(kxtest::Exists(dir / "out/xml/deep/empty.bin"));
}

TEST_F(QarTool, MergeAndOptimizeRunTheLaunchersCode) {
    kxtest::WriteFile(dir / "delta/Readme.TXT", "changed");
    kxtest::WriteFile(dir / "delta/xml/added.xml", "<added/>");
    ASSERT_EQ(kxtest::Run({kTool, "qar", "create", dir / "delta.qar", dir / "delta"}).exitCode, 0);
    auto merge = kxtest::Run({kTool, "qar", "merge", dir / "p.qar", dir / "delta.qar"});
    ASSERT_EQ(merge.exitCode, 0) << merge.err;
    auto merged = kxtest::Run({kTool, "qar", "list", dir / "p.qar"});
    EXPECT_EQ(std::count(merged.out.begin(), merged.out.end(), '\n'), 5); // 3 old + 2 appended
    EXPECT_EQ(kxtest::Run({kTool, "qar", "cat", dir / "p.qar", "readme.txt"}).out, "changed");
    auto optimize = kxtest::Run({kTool, "qar", "optimize", dir / "p.qar"});
    ASSERT_EQ(optimize.exitCode, 0) << optimize.err;
    auto rebuilt = kxtest::Run({kTool, "qar", "list", dir / "p.qar"});
    EXPECT_EQ(std::count(rebuilt.out.begin(), rebuilt.out.end(), '\n'),
              4); // the shadowed copy is gone
    EXPECT_EQ(kxtest::Run({kTool, "qar", "cat", dir / "p.qar", "readme.txt"}).out, "changed");
    EXPECT_EQ(kxtest::Names(dir.Path()),
              (std::vector<std::string>{"delta", "delta.qar", "p.qar", "src"}));
    // A damaged archive on either side is named, with what is wrong with it.
    kxtest::WriteFile(dir / "broken.qar", "broken");
    for (const auto& [into, from] : {std::pair{dir / "broken.qar", dir / "delta.qar"},
                                     std::pair{dir / "p.qar", dir / "broken.qar"}}) {
        auto r = kxtest::Run({kTool, "qar", "merge", into, from});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(dir / "broken.qar: "), std::string::npos) << r.err;
    }
}

// A pack named as its own source, directly or through another link, is
// refused at once: the merge would wait for ever for its own writer's lock.
TEST_F(QarTool, APackIsNotMergedIntoItself) {
    std::filesystem::create_hard_link(dir / "p.qar", dir / "same.qar");
    const std::string before = kxtest::ReadFile(dir / "p.qar");
    for (const char* source : {"p.qar", "same.qar"}) {
        SCOPED_TRACE(source);
        auto r = kxtest::Run({kTool, "qar", "merge", dir / "p.qar", dir / source}, {}, 10);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("into itself"), std::string::npos) << r.err;
        EXPECT_TRUE(kxtest::ReadFile(dir / "p.qar") == before);
    }
}

TEST_F(QarTool, PythonDecryptsTheDataButNotTheNames) {
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "pw = bytes.fromhex(sys.argv[2])\n"
        "for i in z.infolist():\n"
        "    data = z.read(i, pwd=pw)\n"
        "    print(hex(i.flag_bits), i.compress_type, len(data), data[-8:])\n"
        "print(z.comment != b'0' and len(z.comment))\n";
    auto r = kxtest::Run({"/usr/bin/env", "python3", "-c", script, dir / "p.qar", kPasswordHex});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "0x9 8 8 b'read me\\n'\n"
                     "0x9 8 0 b''\n"
                     "0x9 8 50008 b'<items/>'\n"
                     "1\n");
}

// A staging pack made outside the launcher: Python's zipfile lays out the
// entries (stored and deflated, no data descriptor, so the check byte is the
// CRC's), enciphered with the pack password. Merged with a pack from qar
// create, every entry keeps its stored bytes, and the pack reader, qar list
// and Python read the same contents.
const char kPythonPack[] = R"(import sys, zipfile, zlib
out, pw, alter = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3] == "alter"
def table():
    t = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = 0xedb88320 ^ (c >> 1) if c & 1 else c >> 1
        t.append(c)
    return t
T = table()
class Keys:
    def __init__(self):
        self.k = [0x12345678, 0x23456789, 0x34567890]
        for b in pw: self.update(b)
    def update(self, b):
        k = self.k
        k[0] = T[(k[0] ^ b) & 0xff] ^ (k[0] >> 8)
        k[1] = ((k[1] + (k[0] & 0xff)) * 134775813 + 1) & 0xffffffff
        k[2] = T[(k[2] ^ (k[1] >> 24)) & 0xff] ^ (k[2] >> 8)
    def encode(self, data):
        res = bytearray()
        for b in data:
            t = (self.k[2] & 0xffff) | 2
            res.append(b ^ (((t * (t ^ 1)) >> 8) & 0xff))
            self.update(b)
        return bytes(res)
entries = [("py/Stored.txt", b"stored by python\n" * 300, zipfile.ZIP_STORED),
           ("py/deflated.xml", b"<py/>" * 40000, zipfile.ZIP_DEFLATED)]
with zipfile.ZipFile(out, "w") as z:
    for name, data, method in entries:
        info = zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10))
        info.compress_type = method
        z.writestr(info, data)
# Encipher every entry in place: a 12-byte header in front of its data.
src = zipfile.ZipFile(out)
raw = open(out, "rb").read()
parts, central = [], b""
for info in src.infolist():
    start = info.header_offset
    name_len, extra_len = int.from_bytes(raw[start+26:start+28], "little"), int.from_bytes(raw[start+28:start+30], "little")
    body = start + 30 + name_len + extra_len
    data = raw[body:body + info.compress_size]
    k = Keys()
    enc = k.encode(bytes(range(7, 18)) + bytes([info.CRC >> 24])) + k.encode(data)
    if alter and info.compress_type == zipfile.ZIP_DEFLATED:
        enc = enc[:40] + bytes([enc[40] ^ 0x5a]) + enc[41:]
    offset = sum(len(p) for p in parts)
    name = Keys().encode(raw[start+30:start+30+name_len])
    local = bytearray(raw[start:start+30]) + name + raw[start+30+name_len:body]
    local[6:8] = (1).to_bytes(2, "little")
    local[18:22] = len(enc).to_bytes(4, "little")
    parts.append(bytes(local) + enc)
    central += (b"PK\x01\x02" + (20).to_bytes(2, "little") + (20).to_bytes(2, "little") + (1).to_bytes(2, "little")
                + info.compress_type.to_bytes(2, "little") + raw[start+10:start+14] + info.CRC.to_bytes(4, "little")
                + len(enc).to_bytes(4, "little") + info.file_size.to_bytes(4, "little") + name_len.to_bytes(2, "little")
                + bytes(8) + (0x20).to_bytes(4, "little") + offset.to_bytes(4, "little") + name)
body = b"".join(parts)
n = len(src.infolist())
open(out, "wb").write(body + central + b"PK\x05\x06" + bytes(4) + n.to_bytes(2, "little") * 2
                      + len(central).to_bytes(4, "little") + len(body).to_bytes(4, "little") + bytes(2))
)";

// Every entry of a pack as Python reads it with the password, in directory
// order: method, size, CRC and the enciphered bytes it stores.
const char kPythonRead[] = R"(import sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
raw = open(sys.argv[1], "rb").read()
for i in z.infolist():
    data = z.read(i, pwd=bytes.fromhex(sys.argv[2]))
    o = i.header_offset
    body = o + 30 + int.from_bytes(raw[o+26:o+28], "little") + int.from_bytes(raw[o+28:o+30], "little")
    print(i.compress_type, len(data), hex(zlib.crc32(data)), zlib.crc32(raw[body:body + i.compress_size]))
)";

TEST_F(QarTool, MergedEntriesKeepTheirStoredBytesAndEveryReaderAgrees) {
    const auto python = [&](const char* script, const std::string& a, const std::string& b = "") {
        return kxtest::Run({"/usr/bin/env", "python3", "-c", script, a, kPasswordHex, b});
    };
    ASSERT_EQ(python(kPythonPack, dir / "py.qar", "").exitCode, 0);
    kxtest::WriteFile(dir / "delta/Readme.TXT", "changed");
    kxtest::WriteFile(dir / "delta/xml/big.bin", std::string(3000000, 'b') + "end");
    ASSERT_EQ(kxtest::Run({kTool, "qar", "create", dir / "delta.qar", dir / "delta"}).exitCode, 0);
    const auto pyStaging = python(kPythonRead, dir / "py.qar");
    const auto toolStaging = python(kPythonRead, dir / "delta.qar");
    ASSERT_EQ(pyStaging.exitCode, 0) << pyStaging.err;
    for (const char* staging : {"delta.qar", "py.qar"}) {
        auto merge = kxtest::Run({kTool, "qar", "merge", dir / "p.qar", dir / staging});
        ASSERT_EQ(merge.exitCode, 0) << merge.err;
    }
    // The appended entries are the staging entries, byte for byte.
    const auto merged = python(kPythonRead, dir / "p.qar");
    ASSERT_EQ(merged.exitCode, 0) << merged.err;
    EXPECT_NE(merged.out.find(toolStaging.out + pyStaging.out), std::string::npos) << merged.out;
    EXPECT_EQ(kxtest::Run({kTool, "qar", "cat", dir / "p.qar", "py\\stored.txt"}).out, [] {
        std::string s;
        for (int i = 0; i < 300; ++i)
            s += "stored by python\n";
        return s;
    }());
    EXPECT_EQ(kxtest::Run({kTool, "qar", "cat", dir / "p.qar", "py\\deflated.xml"}).out.size(),
              200000u);
    EXPECT_EQ(kxtest::Run({kTool, "qar", "cat", dir / "p.qar", "readme.txt"}).out, "changed");
    auto list = kxtest::Run({kTool, "qar", "list", dir / "p.qar"});
    EXPECT_NE(list.out.find("3000003 xml/big.bin\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("200000 py/deflated.xml\n"), std::string::npos) << list.out;

    // An entry altered after its CRC was written is refused; the pack is left
    // as it was.
    ASSERT_EQ(python(kPythonPack, dir / "bad.qar", "alter").exitCode, 0);
    const std::string before = kxtest::ReadFile(dir / "p.qar");
    auto bad = kxtest::Run({kTool, "qar", "merge", dir / "p.qar", dir / "bad.qar"});
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_TRUE(kxtest::ReadFile(dir / "p.qar") == before);

    // Optimisation copies the same way: the newest copies, stored bytes kept.
    ASSERT_EQ(kxtest::Run({kTool, "qar", "optimize", dir / "p.qar"}).exitCode, 0);
    const auto rebuilt = python(kPythonRead, dir / "p.qar");
    std::istringstream lines(pyStaging.out + toolStaging.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(rebuilt.out.find(line + "\n"), std::string::npos) << line << "\n" << rebuilt.out;
    EXPECT_EQ(kxtest::Run({kTool, "qar", "cat", dir / "p.qar", "readme.txt"}).out, "changed");
    EXPECT_EQ(kxtest::Run({kTool, "qar", "cat", dir / "p.qar", "xml\\big.bin"}).out.size(),
              3000003u);
}

// Entries up to the whole-buffer limit are deflated in one call, larger ones
// stream through zlib: on both sides of the switch Python (with the pack
// password) and the pack reader give back the bytes that went in.
TEST_F(QarTool, EntriesEitherSideOfTheWholeBufferLimitReadBack) {
    constexpr uint32_t limit = ZipDeflate::kWholeLimit;
    std::string text;
    for (uint32_t i = 0; text.size() <= limit; ++i)
        text += "<item id=\"" + std::to_string(i * 2654435761u) + "\"/>\n";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"at.xml", text.substr(0, limit)}, {"past.xml", text.substr(0, limit + 1)}};
    for (const auto& [name, data] : files)
        kxtest::WriteFile(dir / ("bound/" + name), data);
    ASSERT_EQ(kxtest::Run({kTool, "qar", "create", dir / "b.qar", dir / "bound"}).exitCode, 0);
    const char script[] = R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for i, path in zip(z.infolist(), sys.argv[3:]):
    print(i.compress_type, z.read(i, pwd=bytes.fromhex(sys.argv[2])) == open(path, "rb").read())
)";
    auto python = kxtest::Run({"/usr/bin/env", "python3", "-c", script, dir / "b.qar", kPasswordHex,
                               dir / "bound/at.xml", dir / "bound/past.xml"});
    ASSERT_EQ(python.exitCode, 0) << python.err;
    EXPECT_EQ(python.out, "8 True\n8 True\n");
    for (const auto& [name, data] : files)
        EXPECT_TRUE(kxtest::Run({kTool, "qar", "cat", dir / "b.qar", name}).out == data) << name;
}

// A player at the limit of processes and threads: no thread can be started
// beside the rebuild, or only the first of its checking threads. The rebuild
// still checks every entry it keeps, on the threads it has: it neither ends
// the program nor lets an entry altered after its CRC was written in.
TEST_F(QarTool, TheRebuildChecksItsEntriesWhereNoThreadCanBeStarted) {
    // The limit binds every user but root: as root the tool runs as nobody.
    std::vector<std::string> as;
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() == 0) {
        if (!nobody)
            GTEST_SKIP() << "no user to run as below root";
        as = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
              "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
    }
    const auto python = [&](const std::string& out, const char* alter) {
        return kxtest::Run(
            {"/usr/bin/env", "python3", "-c", kPythonPack, out, kPasswordHex, alter});
    };
    std::filesystem::create_directories(dir / "good");
    std::filesystem::create_directories(dir / "bad");
    ASSERT_EQ(python(dir / "good/p.qar", "").exitCode, 0);
    ASSERT_EQ(python(dir / "bad/p.qar", "alter").exitCode, 0);
    for (const std::string folder : {"good", "bad"}) {
        for (const char* limit : {"--nproc=1", "--nproc=2"}) {
            SCOPED_TRACE(folder + " " + limit);
            const std::string pack = dir / (folder + "/p.qar");
            const std::string before = kxtest::ReadFile(pack);
            if (geteuid() == 0) {
                for (const std::string& path : {dir.Path(), dir / folder, pack})
                    ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            }
            std::vector<std::string> argv{"/usr/bin/prlimit", limit};
            argv.insert(argv.end(), as.begin(), as.end());
            argv.insert(argv.end(), {kTool, "qar", "optimize", pack});
            auto r = kxtest::Run(argv);
            if (folder == "good") {
                EXPECT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(kxtest::Run({kTool, "qar", "cat", pack, "py\\deflated.xml"}).out.size(),
                          200000u);
            } else {
                EXPECT_EQ(r.exitCode, 2) << r.err;
                EXPECT_TRUE(kxtest::ReadFile(pack) == before);
            }
            // A failed rebuild leaves no p.temp behind either.
            EXPECT_FALSE(kxtest::Exists(dir / (folder + "/p.temp")));
        }
    }
    // The damaged entry is there: cat tells a zip error, not a missing entry.
    auto cat = kxtest::Run({kTool, "qar", "cat", dir / "bad/p.qar", "py\\deflated.xml"});
    EXPECT_EQ(cat.exitCode, 2);
    EXPECT_NE(cat.err.find("entry py\\deflated.xml is damaged"), std::string::npos) << cat.err;
}

// A failing disk returns one read of the pack wrong while entries are
// copied. What is written must be what was checked: the command fails and
// the pack is left as it was. Without the fault the same command succeeds.
// (Each case starts from the same pack.)
TEST_F(QarTool, AReadReturnedWrongDuringTheCopyIsRefused) {
    for (int i = 0; i < 4; ++i)
        kxtest::WriteFile(dir / ("big/f" + std::to_string(i) + ".bin"),
                          kxtest::RandomBytes(300000, i + 1));
    kxtest::WriteFile(dir / "delta/f1.bin", kxtest::RandomBytes(300000, 9));
    for (const char* name : {"big", "delta"})
        ASSERT_EQ(
            kxtest::Run({kTool, "qar", "create", dir / (std::string(name) + ".qar"), dir / name})
                .exitCode,
            0);
    ASSERT_EQ(kxtest::Run({kTool, "qar", "merge", dir / "big.qar", dir / "delta.qar"}).exitCode, 0);
    struct Case {
        const char* command;
        const char* faultAt; // which large read goes wrong; "0" none
    } cases[] = {
        {"optimize", "1"}, {"optimize", "3"}, {"optimize", "0"}, {"merge", "1"}, {"merge", "0"}};
    const std::string before = kxtest::ReadFile(dir / "big.qar");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + ", read " + c.faultAt);
        kxtest::WriteFile(dir / "big.qar", before);
        std::vector<std::string> argv{kTool, "qar", c.command, dir / "big.qar"};
        if (std::string(c.command) == "merge")
            argv.push_back(dir / "delta.qar");
        auto r = kxtest::Run(
            argv, {{"LD_PRELOAD", KX_READ_FAULT_LIBRARY}, {"KX_READ_FAULT_AT", c.faultAt}});
        if (std::string(c.faultAt) == "0") {
            EXPECT_EQ(r.exitCode, 0) << r.err;
        } else {
            EXPECT_EQ(r.exitCode, 2) << r.err;
            EXPECT_TRUE(kxtest::ReadFile(dir / "big.qar") == before);
        }
        std::filesystem::remove(dir / "big.temp");
    }
}

TEST_F(QarTool, ExtractRefusesNamesLeavingTheFolder) {
    // On this file system a backslash is an ordinary character of a file name,
    // so the pack gets an entry named ..\escape.txt.
    kxtest::WriteFile(dir / "evil/..\\escape.txt", "data");
    ASSERT_EQ(kxtest::Run({kTool, "qar", "create", dir / "evil.qar", dir / "evil"}).exitCode, 0);
    auto list = kxtest::Run({kTool, "qar", "list", dir / "evil.qar"});
    EXPECT_EQ(list.out, "adf3f363 4 ../escape.txt\n");
    auto r = kxtest::Run({kTool, "qar", "extract", dir / "evil.qar", dir / "out/inner"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_FALSE(kxtest::Exists(dir / "out/escape.txt"));
    EXPECT_FALSE(kxtest::Exists(dir / "out/inner"));
}

// A folder of more files than a pack archive holds: the command fails with
// its reason instead of leaving files out.
TEST_F(QarTool, CreateNamesALinkAfterItself) {
    kxtest::WriteFile(dir / "outside/secret.txt", "outside");
    kxtest::WriteFile(dir / "tree/a.txt", "a");
    std::filesystem::create_symlink(dir / "outside/secret.txt", dir / "tree/link.txt");
    ASSERT_EQ(kxtest::Run({kTool, "qar", "create", dir / "l.qar", dir / "tree"}).exitCode, 0);
    auto r = kxtest::Run({kTool, "qar", "cat", dir / "l.qar", "link.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "outside");
    EXPECT_EQ(kxtest::Run({kTool, "qar", "list", dir / "l.qar"}).out.find(".."), std::string::npos);
}

TEST_F(QarTool, CreateRefusesWhatTheArchiveCannotHold) {
    for (int i = 0; i < 65536; ++i)
        kxtest::WriteFile(dir / ("many/" + std::to_string(i)), "");
    auto r = kxtest::Run({kTool, "qar", "create", dir / "many.qar", dir / "many"}, {}, 120);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
}

} // namespace
