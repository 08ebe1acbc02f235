// kestrane-tool fetch against our fault-injecting server on 127.0.0.1.
#include "Servers.h"
#include "TestUtil.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

const std::string kA = kxtest::RandomBytes(50000, 1);

// One server for the suite; the tool inherits the one-second read time-out
// from the environment.
class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("KESTRANE_HTTP_TIMEOUT_MS", "1000", 1);
        files = new kxtest::TempDir;
        kxtest::WriteFile(*files / "a.bin", kA);
        fault = new kxtest::FaultServer(files->Path(), *files / "requests.log", 3);
    }
    static void TearDownTestSuite() {
        delete fault;
        delete files;
    }

    static kxtest::TempDir* files;
    static kxtest::FaultServer* fault;
    kxtest::TempDir install;
};

kxtest::TempDir* Download::files = nullptr;
kxtest::FaultServer* Download::fault = nullptr;

TEST_F(Download, FetchToolCompletesOrPrintsTheLog) {
    auto ok =
        kxtest::Run({KX_TOOL_BINARY, "fetch", fault->Url() + "files/a.bin", install / "t.bin"});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(kxtest::ReadFile(install / "t.bin"), kA);
    auto missing = kxtest::Run({KX_TOOL_BINARY, "fetch", fault->Url() + "missing", install / "m"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("(Notice) failed status! (404)"), std::string::npos) << missing.err;
    // Read time-outs are retried by resuming until the allowance is used up.
    auto cut = kxtest::Run({KX_TOOL_BINARY, "fetch", fault->Url() + "close-mid", install / "c"});
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_NE(cut.err.find("c connection time out"), std::string::npos) << cut.err;
}

} // namespace
