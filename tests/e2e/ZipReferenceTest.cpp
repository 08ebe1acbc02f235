// Archives made by Info-ZIP and Python's zipfile, read by kestrane-tool and
// compared with what unzip and Python see.
#include "TestUtil.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Builds one tree of source files and archives it in ten ways, using Info-ZIP zip, Python's
// zipfile and shell pipes. It then checks the tool's list, test and extract subcommands against
// Python's listing, unzip's extraction and the source tree itself. The parameterised suite shares
// one TempDir, created in SetUpTestSuite and deleted in TearDownTestSuite, so every parameter
// reads the same archives; each test picks its archive by the parameter name plus ".zip". The
// standalone tests build hostile or damaged archives in their own TempDir and check exit codes and
// exact message text: 1 for bad usage, 2 for a bad archive, 3 for a missing file.
const std::string kTool = KX_TOOL_BINARY;

// Runs the command through /bin/sh in the given folder, so redirections, pipes, cd and && work;
// the second argument to Run is left empty and 120 is passed as its limit.
kxtest::RunResult Shell(const std::string& command, const std::string& folder) {
    return kxtest::Run({"/bin/sh", "-c", command}, {}, 120, folder);
}

// Every file and folder below root, relative, with its bytes ("/" for folders).
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> files;
    // Keys are made relative to root, so trees extracted to different places compare equal with ==
    // when they hold the same names and bytes.
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        files[rel] = e.is_directory() ? "/" : kxtest::ReadFile(e.path().string());
    }
    return files;
}

class ZipReference : public ::testing::TestWithParam<const char*> {
public:
    // Builds every archive once for all parameters, writing each into the TempDir next to src.
    static void SetUpTestSuite() {
        dir = new kxtest::TempDir;
        const std::string src = *dir / "src/";
        // The fixed seed gives the same 150000 bytes on every run; they are far larger than a 64k
        // volume, so the split archive spans several volumes.
        std::mt19937 rng(42);
        std::string random(150000, '\0');
        for (char& c : random)
            c = static_cast<char>(rng());
        std::string text;
        // 20000 numbered lines give a large, repetitive file for deflate to compress.
        for (int i = 0; i < 20000; ++i)
            text += "line " + std::to_string(i) + " of the text file\n";
        kxtest::WriteFile(src + "random.bin", random);
        kxtest::WriteFile(src + "text.txt", text);
        kxtest::WriteFile(src + "empty.txt", "");
        kxtest::WriteFile(src + "name with spaces.txt", "spaces");
        kxtest::WriteFile(src + "sub/deeper/small.txt", "small");
        // Forty files of i*37 bytes of one letter: f0 is empty, f39 holds 1443 bytes, and f26
        // holds 962 'a's because the letter wraps after 26.
        for (int i = 0; i < 40; ++i)
            kxtest::WriteFile(src + "sub/many/f" + std::to_string(i),
                              std::string(i * 37, 'a' + i % 26));
        // comment.txt and stub.bin sit beside src rather than in it, and each command writes to
        // ../, so no archive contains another archive or these helpers.
        kxtest::WriteFile(*dir / "comment.txt", "an archive comment\n");
        kxtest::WriteFile(*dir / "stub.bin", std::string(5000, '\x7f'));
        // The script takes the method as argv[1] and either an output path or '-' for stdout as
        // argv[2]; [2:] strips the leading "./", and folders are written as names ending in '/'.
        const char* py = R"(
import os, sys, zipfile
method = {'stored': zipfile.ZIP_STORED, 'deflated': zipfile.ZIP_DEFLATED}[sys.argv[1]]
out = sys.stdout.buffer if sys.argv[2] == '-' else sys.argv[2]
with zipfile.ZipFile(out, 'w', method) as z:
    for root, dirs, files in sorted(os.walk('.')):
        for d in sorted(dirs):
            z.write(os.path.join(root, d)[2:] + '/')
        for f in sorted(files):
            z.write(os.path.join(root, f)[2:])
)";
        kxtest::WriteFile(*dir / "pyzip.py", py);
        // Each command runs inside src; "| cat >" sends output through a pipe the writer can't
        // seek back in, and zip -A adjusts offsets for the prepended stub while stub_raw keeps
        // zip's unadjusted offsets.
        const std::string commands[] = {
            "zip -qr ../plain.zip .",
            "zip -qr -s 64k ../split.zip .",
            "zip -qr -P 'se cret' ../enc.zip .",
            "zip -qr -z ../comment.zip . < ../comment.txt",
            "zip -qr - . | cat > ../pipe.zip",
            "cat ../stub.bin ../plain.zip > ../stub_raw.zip",
            "cat ../stub.bin ../plain.zip > ../stub_adjusted.zip && zip -qA ../stub_adjusted.zip",
            "python3 ../pyzip.py stored ../py_stored.zip",
            "python3 ../pyzip.py deflated ../py_deflated.zip",
            "python3 ../pyzip.py deflated - | cat > ../py_stream.zip",
        };
        for (const std::string& c : commands) {
            auto r = Shell(c, src);
            ASSERT_EQ(r.exitCode, 0) << c << ": " << r.err;
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

protected:
    // For the parameter "py_stream" this yields the TempDir path plus "/py_stream.zip".
    std::string Archive() const { return *dir / (std::string(GetParam()) + ".zip"); }
    std::vector<std::string> PasswordArgs() const {
        // Only "enc" was built with -P, so only it gets the password; the other archives get no
        // extra arguments.
        return std::string(GetParam()) == "enc" ? std::vector<std::string>{"--password", "se cret"}
                                                : std::vector<std::string>{};
    }
    // Static because the static set-up and tear-down functions create and free it.
    static kxtest::TempDir* dir;
};

kxtest::TempDir* ZipReference::dir = nullptr;

TEST_P(ZipReference, ListsAsPythonDoes) {
    // Python reads no split archive; the split one holds what the plain one holds.
    const std::string name = GetParam();
    const std::string reference = name == "split" ? *dir / "plain.zip" : Archive();
    // Python prints one line per entry in archive order: the CRC as eight hex digits, the size and
    // the name. The tool's listing must match it byte for byte, including order.
    auto expected = Shell("python3 -c \"import sys, zipfile\n"
                          "for i in zipfile.ZipFile(sys.argv[1]).infolist(): "
                          "print('%08x %d %s' % (i.CRC, i.file_size, i.filename))\" " +
                              reference,
                          dir->Path());
    ASSERT_EQ(expected.exitCode, 0) << expected.err;
    auto ours = kxtest::Run({kTool, "zip", "list", Archive()});
    EXPECT_EQ(ours.exitCode, 0) << ours.err;
    EXPECT_EQ(ours.out, expected.out);
}

TEST_P(ZipReference, TestsClean) {
    std::vector<std::string> args{kTool, "zip", "test", Archive()};
    for (auto& a : PasswordArgs())
        args.push_back(a);
    auto r = kxtest::Run(args);
    // On success the test subcommand prints nothing, so any stdout output fails; stdout is also
    // shown on failure.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_P(ZipReference, ExtractsByteForByteAsUnzipDoes) {
    const std::string name = GetParam();
    // The output folders are named per parameter because every parameter shares the one TempDir.
    const std::string ours = *dir / ("ours_" + name);
    const std::string theirs = *dir / ("unzip_" + name);
    std::vector<std::string> args{kTool, "zip", "extract", Archive(), ours};
    for (auto& a : PasswordArgs())
        args.push_back(a);
    auto r = kxtest::Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // unzip reads no split archive (and zip 3.0 joins this one wrongly when
    // stored data crosses a volume border): its reference is the plain archive.
    const std::string input = name == "split" ? *dir / "plain.zip" : Archive();
    auto u = Shell("unzip -q " + std::string(name == "enc" ? "-P 'se cret' " : "") + "'" + input +
                       "' -d '" + theirs + "'",
                   dir->Path());
    ASSERT_TRUE(u.exitCode == 0 || u.exitCode == 1) << u.err; // 1: warnings (stub bytes)
    // The second comparison catches a case where the tool and unzip agree but both differ from the
    // source tree.
    const auto mine = Snapshot(ours);
    EXPECT_EQ(mine, Snapshot(theirs));
    EXPECT_EQ(mine, Snapshot(*dir / "src"));
}

INSTANTIATE_TEST_SUITE_P(Archives, ZipReference,
                         ::testing::Values("plain", "split", "enc", "comment", "pipe", "stub_raw",
                                           "stub_adjusted", "py_stored", "py_deflated",
                                           "py_stream"));

// Expected exit codes: 2 for a file that is not an archive, 3 for a missing file, 1 for a missing
// argument or an unknown command, and 0 for --help.
TEST(KestraneToolZip, ExitStatusAndMessages) {
    kxtest::TempDir dir;
    kxtest::WriteFile(dir / "not.zip", "plain text, not an archive");
    auto notZip = kxtest::Run({kTool, "zip", "list", dir / "not.zip"});
    EXPECT_EQ(notZip.exitCode, 2);
    EXPECT_EQ(notZip.err, "zip error 18: " + (dir / "not.zip") + ": not a zip archive\n");
    auto missing = kxtest::Run({kTool, "zip", "list", dir / "missing.zip"});
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos);
    EXPECT_EQ(kxtest::Run({kTool, "zip", "list"}).exitCode, 1);
    EXPECT_EQ(kxtest::Run({kTool, "nothing"}).exitCode, 1);
    EXPECT_EQ(kxtest::Run({kTool, "--help"}).exitCode, 0);
}

// Archives Python's zipfile writes as Java's and Go's writers do (folders
// only by their "/", one deflated), and hostile ones patched in the bytes
// Python wrote: the tool extracts the first as unzip does, refuses the
// others before writing anything, and says every cause in words.
TEST(KestraneToolZip, FoldersByNameHostileNamesAndCausesInWords) {
    kxtest::TempDir dir;
    // Each replacement keeps the same length, so every size and offset Python wrote stays valid:
    // nul.zip gains a NUL in a folder name, abs.zip gets a name starting with '/', and crc.zip's
    // stored bytes change after the CRC was computed.
    const char* py = R"(
import zipfile
def folder(z, name, method):
    info = zipfile.ZipInfo(name)
    info.external_attr = 0
    info.compress_type = method
    z.writestr(info, b'')
with zipfile.ZipFile('jar.zip', 'w') as z:
    folder(z, 'META-INF/', zipfile.ZIP_DEFLATED)
    z.writestr('META-INF/MANIFEST.MF', 'Manifest-Version: 1.0\n')
    folder(z, 'd/', zipfile.ZIP_STORED)
    z.writestr('d/f.txt', 'f')
with zipfile.ZipFile('nul.zip', 'w') as z:
    z.writestr('fine.txt', 'fine')
    info = zipfile.ZipInfo('..X/')
    info.create_system = 3
    info.external_attr = 0o40777 << 16
    z.writestr(info, b'')
data = open('nul.zip', 'rb').read().replace(b'..X/', b'..\x00/')
open('nul.zip', 'wb').write(data)
with zipfile.ZipFile('abs.zip', 'w') as z:
    z.writestr('fine.txt', 'fine')
    z.writestr('/tmp/kestrane-abs.txt', 'absolute')
data = open('abs.zip', 'rb').read().replace(b'tmp/kestrane-abs.txt', b'/tmp/kestrane-abs.tx')
open('abs.zip', 'wb').write(data)
with zipfile.ZipFile('crc.zip', 'w') as z:
    z.writestr('a.txt', 'abcdef')
data = open('crc.zip', 'rb').read()
open('crc.zip', 'wb').write(data.replace(b'abcdef', b'abcdeX', 1))
)";
    kxtest::WriteFile(dir / "make.py", py);
    // The script runs in the TempDir, so its relative archive names land there.
    ASSERT_EQ(Shell("python3 make.py", dir.Path()).exitCode, 0);

    auto jar = kxtest::Run({kTool, "zip", "extract", dir / "jar.zip", dir / "jar"});
    EXPECT_EQ(jar.exitCode, 0) << jar.err;
    EXPECT_EQ(kxtest::ReadFile(dir / "jar/META-INF/MANIFEST.MF"), "Manifest-Version: 1.0\n");
    EXPECT_EQ(kxtest::ReadFile(dir / "jar/d/f.txt"), "f");
    auto listed = kxtest::Run({kTool, "zip", "list", dir / "jar.zip"});
    // The folder entry must appear in the listing with its trailing slash even though its
    // attributes carry no folder bit.
    EXPECT_NE(listed.out.find(" META-INF/\n"), std::string::npos) << listed.out;

    // The parent of the destination keeps its mode; nothing is written.
    fs::create_directories(dir / "parent/out");
    // An unusual mode on the parent shows whether extraction touched it.
    fs::permissions(dir / "parent", fs::perms(0750));
    for (const char* hostile : {"nul.zip", "abs.zip"}) {
        SCOPED_TRACE(hostile);
        // Each hostile archive must report both the refusal cause and the damaged-archive error,
        // with exit 2.
        auto r = kxtest::Run({kTool, "zip", "extract", dir / hostile, dir / "parent/out"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("refused: the name leaves the folder or holds a control byte"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("zip error 10: " + (dir / hostile) + ": damaged zip archive"),
                  std::string::npos)
            << r.err;
        // An empty destination shows that the names were checked before any entry was written.
        EXPECT_TRUE(kxtest::Names(dir / "parent/out").empty());
        EXPECT_EQ(fs::status(dir / "parent").permissions(), fs::perms(0750));
    }
    // The absolute name must not have escaped to its own path.
    EXPECT_FALSE(kxtest::Exists("/tmp/kestrane-abs.tx"));

    auto crc = kxtest::Run({kTool, "zip", "test", dir / "crc.zip"});
    EXPECT_EQ(crc.exitCode, 2);
    // A checksum failure goes to stdout, prefixed with the entry name.
    EXPECT_EQ(crc.out, "a.txt: zip error 11: an entry's checksum does not match\n");
}

TEST(KestraneToolZip, MissingMiddleVolumeIsAFileError) {
    kxtest::TempDir dir;
    std::mt19937 rng(7);
    std::string random(200000, '\0');
    for (char& c : random)
        c = static_cast<char>(rng());
    kxtest::WriteFile(dir / "src/r.bin", random);
    // Roughly 200000 random bytes at 64k per volume give several .z0N volumes; deleting s.z02
    // removes one from the middle.
    ASSERT_EQ(Shell("cd src && zip -qr -s 64k ../s.zip . && rm ../s.z02", dir.Path()).exitCode, 0);
    auto r = kxtest::Run({kTool, "zip", "extract", dir / "s.zip", dir / "out"});
    EXPECT_EQ(r.exitCode, 3);
    // The error message must name the missing volume.
    EXPECT_NE(r.err.find("s.z02"), std::string::npos);
}

} // namespace

namespace {

// What bsdtar writes when it archives ".": the folder itself as "./" (skipped,
// as unzip and Python skip it) and a symbolic link (a plain file holding the
// link text, with the mode a new file gets rather than the link's 0777).
TEST(KestraneToolZip, ExtractsABsdtarArchiveOfTheCurrentFolder) {
    kxtest::TempDir dir;
    kxtest::WriteFile(dir / "src/a.txt", "a");
    ASSERT_EQ(Shell("cd src && ln -s a.txt link && bsdtar --format zip -cf ../t.zip .", dir.Path())
                  .exitCode,
              0);
    auto r = kxtest::Run({kTool, "zip", "extract", dir / "t.zip", dir / "out"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(kxtest::ReadFile(dir / "out/a.txt"), "a");
    EXPECT_EQ(kxtest::ReadFile(dir / "out/link"), "a.txt");
    struct stat st;
    // lstat does not follow links, so it shows whether the tool created a symbolic link or a plain
    // file.
    ASSERT_EQ(lstat((dir / "out/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(st.st_mode & 0777, 0777u);
}

// An entry shorter than its header fails the test as it fails extraction.
TEST(KestraneToolZip, TestFindsAnEntryShorterThanItsHeader) {
    kxtest::TempDir dir;
    // Overwrites a four-byte little-endian field at the same fixed offset past each local and
    // central header signature with 6200, so both headers agree on a size the 1200 bytes of data
    // can't supply. Four backslashes pass through C++ and the shell's double quotes as one.
    ASSERT_EQ(Shell("python3 -c \"import zipfile,struct\n"
                    "z=zipfile.ZipFile('s.zip','w',zipfile.ZIP_DEFLATED)\n"
                    "z.writestr('a.txt','x'*1200)\n"
                    "z.close()\n"
                    "b=bytearray(open('s.zip','rb').read())\n"
                    "for sig,at in ((b'PK\\\\x03\\\\x04',22),(b'PK\\\\x01\\\\x02',24)):\n"
                    "    i=b.find(sig)\n"
                    "    b[i+at:i+at+4]=struct.pack('<I',6200)\n"
                    "open('s.zip','wb').write(b)\"",
                    dir.Path())
                  .exitCode,
              0);
    // Extraction only has to fail; the test subcommand must exit 2 and name the entry and the
    // cause.
    EXPECT_NE(kxtest::Run({kTool, "zip", "extract", dir / "s.zip", dir / "out"}).exitCode, 0);
    auto r = kxtest::Run({kTool, "zip", "test", dir / "s.zip"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.out.find("a.txt: shorter than its size"), std::string::npos) << r.out;
}

} // namespace
