// kestrane-tool qar against Python's zipfile as the outside reference.
#include "TestUtil.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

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
