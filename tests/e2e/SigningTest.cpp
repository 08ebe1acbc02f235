// Keys and signatures in minisign's format, made by kestrane-tool and checked
// against the minisign program in both directions.
#include "TestUtil.h"
#include "updater/formats/Minisign.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// End-to-end tests that run the built tool and the minisign binary as child processes on files in
// a kxtest::TempDir owned by the fixture, checking that each program accepts the other's keys and
// signatures. Before each test, the fixture writes a fixed file to sign. OurVerify checks a
// signature with the library's own parser and Verify, alongside the minisign command line. Shell
// is used where a test needs pipes, redirection or variable assignment; kxtest::Run is used for
// plain argument lists. The help test stands outside the fixture and only runs the tool.
const std::string kTool = KX_TOOL_BINARY;
const std::string kMinisign = "/usr/bin/minisign";

// Runs the command through /bin/sh -c with no added environment. It returns stdout and stderr
// joined, so a caller can search for a message without knowing which stream it went to. The exit
// code comes back through status.
std::string Shell(const std::string& command, int* status) {
    auto r = kxtest::Run({"/bin/sh", "-c", command}, {}, 120);
    *status = r.exitCode;
    return r.out + r.err;
}

class Minisign : public ::testing::Test {
protected:
    void SetUp() override { kxtest::WriteFile(root / "file.txt", "release notes\n"); }
    // Expects the signature beside the file as file + ".minisig". If the key does not parse, the
    // failure is recorded and malformed is returned, so the caller's comparison fails too instead
    // of dereferencing an empty key.
    nymSign::Verdict OurVerify(const std::string& publicKeyFile, const std::string& file) {
        auto key = nymSign::CPublicKey::FromFile(kxtest::ReadFile(publicKeyFile));
        EXPECT_TRUE(key);
        if (!key)
            return nymSign::Verdict::malformed;
        return nymSign::Verify(*key, kxtest::ReadFile(file + ".minisig"), kxtest::ReadFile(file));
    }
    kxtest::TempDir root;
};

TEST_F(Minisign, UnencryptedKeysWorkBothWays) {
    int status = 0;
    // -W makes minisign write the secret key without a password, so the tool can read it with no
    // prompt.
    Shell(kMinisign + " -G -W -p " + root / "m.pub" + " -s " + root / "m.key", &status);
    ASSERT_EQ(status, 0);

    // Our signature with minisign's key verifies in minisign, as prehashed.
    auto r = kxtest::Run({kTool, "sign", root / "file.txt", "--key", root / "m.key"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // -H makes minisign accept only a prehashed signature, so status 0 shows the tool signs in
    // that mode.
    const std::string verify =
        kMinisign + " -V -H -p " + root / "m.pub" + " -m " + root / "file.txt";
    Shell(verify, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(OurVerify(root / "m.pub", root / "file.txt"), nymSign::Verdict::ok);

    // minisign's signatures, prehashed and legacy, verify here; a changed byte does not.
    for (const char* legacy : {"", " -l"}) {
        Shell(kMinisign + " -S" + legacy + " -s " + root / "m.key" + " -t 'release 7' -m " +
                  root / "file.txt",
              &status);
        ASSERT_EQ(status, 0);
        // Verify fills this from the signature's trusted comment, which -t set to "release 7"
        // above.
        std::string trusted;
        auto key = nymSign::CPublicKey::FromFile(kxtest::ReadFile(root / "m.pub"));
        ASSERT_TRUE(key);
        EXPECT_EQ(nymSign::Verify(*key, kxtest::ReadFile(root / "file.txt.minisig"),
                                  kxtest::ReadFile(root / "file.txt"), &trusted),
                  nymSign::Verdict::ok)
            << legacy;
        EXPECT_EQ(trusted, "release 7");
        // The same signature over the content with one added byte must give badSignature, not
        // otherKey or malformed.
        EXPECT_EQ(
            nymSign::Verify(*key, kxtest::ReadFile(root / "file.txt.minisig"), "release notes!\n"),
            nymSign::Verdict::badSignature);
    }

    // Another key: refused by its key id, in both programs.
    r = kxtest::Run({kTool, "keygen", root / "o.pub", root / "o.key", "--no-password"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // file.txt.minisig is still the one m.key made in the loop's last pass, so its key id differs
    // from o.pub's.
    EXPECT_EQ(OurVerify(root / "o.pub", root / "file.txt"), nymSign::Verdict::otherKey);
    Shell(kMinisign + " -V -p " + root / "o.pub" + " -m " + root / "file.txt", &status);
    EXPECT_NE(status, 0);
    // Our unencrypted key signs in minisign as it is.
    Shell(kMinisign + " -S -s " + root / "o.key" + " -m " + root / "file.txt" + " </dev/null",
          &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(OurVerify(root / "o.pub", root / "file.txt"), nymSign::Verdict::ok);
}

TEST_F(Minisign, KeygenMakesBothKeyFilesOrNeither) {
    // One file named twice would end as the public key alone: the secret key
    // lost while keygen reports success.
    kxtest::WriteFile(root / "kept.key", "precious");
    // Public and secret paths are the same, the same spelled differently through "./", or the
    // secret path names an existing file. Each must fail and leave root/k and root/new.pub absent.
    const std::pair<std::string, std::string> cases[] = {
        {root / "k", root / "k"},
        {root / "./k", root / "k"},
        {root / "new.pub", root / "kept.key"},
    };
    for (const auto& [pub, secret] : cases) {
        SCOPED_TRACE(pub + " " + secret);
        auto r = kxtest::Run({kTool, "keygen", pub, secret, "--no-password"});
        EXPECT_NE(r.exitCode, 0);
        EXPECT_FALSE(kxtest::Exists(root / "k"));
        EXPECT_FALSE(kxtest::Exists(root / "new.pub"));
    }
    // The existing file must keep its content, so keygen may not overwrite it even on its way to
    // failing.
    EXPECT_EQ(kxtest::ReadFile(root / "kept.key"), "precious");
}

TEST_F(Minisign, CtrlCAtThePasswordPromptLeavesTheTerminalEchoing) {
    int terminal = -1;
    const std::string pub = root / "k.pub", secret = root / "k.key";
    // The child gets a pseudo-terminal as its controlling terminal. Without --no-password, keygen
    // prompts on it.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(kTool.c_str(), "kestrane-tool", "keygen", pub.c_str(), secret.c_str(), nullptr);
        _exit(127);
    }
    std::string seen;
    pollfd ready{terminal, POLLIN, 0};
    // Read until "Password" appears, until poll sees no output for 10000 ms, or until the read
    // fails. After that, echo must already be off.
    while (seen.find("Password") == std::string::npos && poll(&ready, 1, 10000) == 1) {
        char buffer[256];
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            break;
        seen.append(buffer, static_cast<size_t>(n));
    }
    termios mode{};
    ASSERT_EQ(tcgetattr(terminal, &mode), 0);
    EXPECT_FALSE(mode.c_lflag & ECHO) << seen;
    // Ctrl-C on the master side makes the terminal's line discipline send SIGINT to the child.
    ASSERT_EQ(write(terminal, "\x03", 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    // The tool must end by the signal rather than exit normally, and it must have turned echo back
    // on first.
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(tcgetattr(terminal, &mode), 0);
    EXPECT_TRUE(mode.c_lflag & ECHO);
    close(terminal);
    // An interrupted keygen leaves no secret key behind.
    EXPECT_FALSE(kxtest::Exists(secret));
}

TEST_F(Minisign, AChangedTrustedCommentFailsTheGlobalSignature) {
    auto r = kxtest::Run({kTool, "keygen", root / "k.pub", root / "k.key", "--no-password"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(kxtest::Run({kTool, "sign", root / "file.txt", "--key", root / "k.key"}).exitCode, 0);
    std::string signature = kxtest::ReadFile(root / "file.txt.minisig");
    // 18 is the length of "\ntrusted comment: ", so the insertion puts "x" before the comment text
    // itself. The global signature covers that text, so both verifiers must reject the file.
    const size_t at = signature.find("\ntrusted comment: ") + 18;
    signature.insert(at, "x");
    kxtest::WriteFile(root / "file.txt.minisig", signature);
    EXPECT_EQ(OurVerify(root / "k.pub", root / "file.txt"), nymSign::Verdict::badSignature);
    int status = 0;
    Shell(kMinisign + " -V -p " + root / "k.pub" + " -m " + root / "file.txt", &status);
    EXPECT_NE(status, 0);
}

TEST_F(Minisign, PasswordProtectedKeysWorkBothWays) {
    // Our encrypted key signs in minisign, with the password on its input.
    auto r = kxtest::Run({kTool, "keygen", root / "k.pub", root / "k.key"},
                         {{"KESTRANE_KEY_PASSWORD", "correct horse"}}, 120);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The password taken from the environment must appear neither on stdout nor as plain text in
    // the key file.
    EXPECT_EQ(r.out.find("correct horse"), std::string::npos);
    EXPECT_EQ(kxtest::ReadFile(root / "k.key").find("correct horse"), std::string::npos);
    // An empty password from the environment makes no key, and says why.
    int status = 0;
    // The empty assignment sets the variable to an empty string for this one command only.
    const std::string said = Shell("KESTRANE_KEY_PASSWORD= " + kTool + " keygen " + root / "e.pub" +
                                       " " + root / "e.key",
                                   &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(said.find("KESTRANE_KEY_PASSWORD is empty"), std::string::npos) << said;
    EXPECT_FALSE(kxtest::Exists(root / "e.key"));
    // minisign reads the password from its standard input.
    Shell("echo 'correct horse' | " + kMinisign + " -S -s " + root / "k.key" + " -m " +
              root / "file.txt",
          &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(OurVerify(root / "k.pub", root / "file.txt"), nymSign::Verdict::ok);

    // minisign's encrypted key signs here; a wrong password signs nothing.
    Shell("printf 'battery staple\\nbattery staple\\n' | " + kMinisign + " -G -p " +
              root / "m.pub" + " -s " + root / "m.key",
          &status);
    ASSERT_EQ(status, 0);
    // Removed so that the Exists check after the wrong-password run shows the failed sign wrote
    // nothing.
    std::filesystem::remove(root / "file.txt.minisig");
    // "battery" is only the start of the real password and must be refused as a wrong password.
    r = kxtest::Run({kTool, "sign", root / "file.txt", "--key", root / "m.key"},
                    {{"KESTRANE_KEY_PASSWORD", "battery"}}, 120);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("wrong password"), std::string::npos) << r.err;
    EXPECT_FALSE(kxtest::Exists(root / "file.txt.minisig"));
    r = kxtest::Run({kTool, "sign", root / "file.txt", "--key", root / "m.key"},
                    {{"KESTRANE_KEY_PASSWORD", "battery staple"}}, 120);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // -H confirms the tool's signature with minisign's encrypted key is prehashed.
    Shell(kMinisign + " -V -H -p " + root / "m.pub" + " -m " + root / "file.txt", &status);
    EXPECT_EQ(status, 0);
}

TEST_F(Minisign, SignNeverLeavesAManifestThatLaunchersCannotRead) {
    // A re-signing job must fail loudly rather than sign what no launcher
    // takes: a serial past the largest one, or a manifest with a typo signed
    // as a plain file with its old expiry.
    auto r = kxtest::Run({kTool, "keygen", root / "k.pub", root / "k.key", "--no-password"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string head = "kestrane-release 1\nexpires 2027-01-12T10:00:00Z\n";
    // The first serial has nineteen digits, above the largest signed 64-bit value
    // 9223372036854775807. The second case adds a file line that the tool must refuse.
    const std::string cases[] = {
        head + "serial 9999999999999999999\n",
        head + "serial 7\nfile 6.zip 12\n",
    };
    const std::string manifest = root / "release_manifest.txt";
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        kxtest::WriteFile(manifest, text);
        r = kxtest::Run({kTool, "sign", manifest, "--key", root / "k.key"});
        EXPECT_NE(r.exitCode, 0);
        // A refused sign must leave the manifest byte for byte as written and create no signature
        // beside it.
        EXPECT_EQ(kxtest::ReadFile(manifest), text);
        EXPECT_FALSE(kxtest::Exists(manifest + ".minisig"));
    }
}

} // namespace

namespace {

TEST(KestraneToolHelp, ListsEveryCommandAndEachCommandsOwnUsage) {
    const auto all = kxtest::Run({kTool, "--help"});
    ASSERT_EQ(all.exitCode, 0);
    // Each pair holds a command name and a fragment of its usage line. "qar" appears twice because
    // its merge and optimize forms are checked separately.
    const std::pair<const char*, const char*> commands[] = {
        {"zip", "zip extract ARCHIVE"},  {"fetch", "fetch URL"},
        {"qar", "qar merge PACK"},       {"qar", "qar optimize PACK"},
        {"mkpatch", "mkpatch OLD NEW"},  {"serve", "serve SERVER"},
        {"keygen", "keygen PUBLIC"},     {"sign", "sign FILE --key"},
        {"release", "release SERVER N"},
    };
    for (const auto& [command, line] : commands) {
        EXPECT_NE(all.out.find(line), std::string::npos) << line;
        const auto own = kxtest::Run({kTool, command, "--help"});
        EXPECT_EQ(own.exitCode, 0) << command;
        EXPECT_NE(own.out.find(line), std::string::npos) << own.out;
        // A command's own help must not be the full listing. For zip this is checked by the
        // absence of "fetch URL"; for every other command, by the absence of "zip list".
        EXPECT_EQ(own.out.find(std::string(command) == "zip" ? "fetch URL" : "zip list"),
                  std::string::npos)
            << own.out;
    }
}

} // namespace

namespace {

// Several keys sign one file: the first key's signature where launchers
// that know one key look, each further one under its key id; minisign
// checks each with its public key. Signing again with fewer keys leaves no
// signature of the old file behind.
TEST_F(Minisign, SeveralKeysSignOneFileEachUnderItsName) {
    int status = 0;
    ASSERT_EQ(
        kxtest::Run({kTool, "keygen", root / "a.pub", root / "a.key", "--no-password"}).exitCode,
        0);
    Shell(kMinisign + " -G -W -p " + root / "b.pub" + " -s " + root / "b.key", &status);
    ASSERT_EQ(status, 0);
    const auto b = nymSign::CPublicKey::FromFile(kxtest::ReadFile(root / "b.pub"));
    ASSERT_TRUE(b);
    const std::string file = root / "file.txt";
    // A further key's signature is named by inserting that key's id text between the file name and
    // ".minisig".
    const std::string bSignature = file + "." + nymSign::KeyIdText(b->id) + ".minisig";
    // -x points minisign at a chosen signature file. The lambda reports success through the shared
    // status.
    const auto verifies = [&](const std::string& publicKey, const std::string& signature) {
        Shell(kMinisign + " -V -p " + publicKey + " -m " + file + " -x " + signature, &status);
        return status == 0;
    };
    auto r = kxtest::Run({kTool, "sign", file, "--key", root / "a.key", "--key", root / "b.key"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(verifies(root / "a.pub", file + ".minisig"));
    EXPECT_TRUE(verifies(root / "b.pub", bSignature));
    // Only a.key's signature sits at the plain name, so b's public key must fail there.
    EXPECT_FALSE(verifies(root / "b.pub", file + ".minisig"));

    // After the content changes, b is the only and therefore first key, so its signature moves to
    // the plain name.
    kxtest::WriteFile(file, "release notes, second edition\n");
    r = kxtest::Run({kTool, "sign", file, "--key", root / "b.key"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(verifies(root / "b.pub", file + ".minisig"));
    // The key-id-named file from the first run signs the old content and must be gone.
    EXPECT_FALSE(kxtest::Exists(bSignature));
}

} // namespace
