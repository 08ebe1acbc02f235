#include "updater/app/Config.h"
#include "TestUtil.h"
#include "updater/app/UpdaterApp.h"

#include <gtest/gtest.h>

using kxtest::ConfigXml;

namespace {

struct FailureCase {
    const char* name;
    std::string file; // "<missing>" for no file at all
    std::string text;
    int number;
};

class ConfigFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConfigFailure, ShowsTextAndNumber) {
    const FailureCase& c = GetParam();
    kxtest::TempDir dir;
    if (c.file != "<missing>")
        kxtest::WriteFile(dir / "updater.config.xml", c.file);
    CConfig config;
    auto failure = config.Load(dir / "updater.config.xml");
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text, c.text);
    EXPECT_EQ(failure->number, c.number);
}

const std::string kNotExist = "There is not a updater.config.xml. Reinstall Kestrane!";
const std::string kVersion = "The version of updater.config.xml is not right. Reinstall Kestrane!";

// A whole configuration as an editor saves it in UTF-16 (its text is ASCII).
std::string Utf16(bool littleEndian, bool byteOrderMark) {
    std::string wide = byteOrderMark ? (littleEndian ? "\xFF\xFE" : "\xFE\xFF") : "";
    for (char c : ConfigXml())
        wide += littleEndian ? std::string{c, '\0'} : std::string{'\0', c};
    return wide;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFailure,
    ::testing::Values(
        FailureCase{"Missing", "<missing>", kNotExist, 101},
        FailureCase{"Malformed", "<Config><String Key=\"a\"></Config>", kNotExist, 116},
        FailureCase{"Utf16LittleEndian", Utf16(true, true), kConfigNotUtf8Text, 116},
        FailureCase{"Utf16BigEndianNoMark", Utf16(false, false), kConfigNotUtf8Text, 116},
        FailureCase{"Empty", "", kVersion, 196},
        FailureCase{"NoMarkup", "just some words\n", kVersion, 196},
        FailureCase{"Binary", std::string("\x00\x01\xff<\x00\x02", 6), kVersion, 196},
        FailureCase{"Truncated",
                    [] {
                        std::string x = ConfigXml();
                        return x.substr(0, x.find("<String Key=\"Start\""));
                    }(),
                    kVersion, 215},
        FailureCase{"NoChecking", ConfigXml({{"Checking", "-"}}), "UpdaterConfigXMLError", 201},
        FailureCase{"NoReportMailServer", ConfigXml({{"ReportMailServer", "-"}}),
                    "UpdaterOptionXMLError", 199},
        FailureCase{"NoErrorTextNoFail", ConfigXml({{"UpdaterConfigXMLError", "-"}, {"Fail", "-"}}),
                    kVersion, 212},
        FailureCase{"EmptyValueCounts", ConfigXml({{"DownloadBlockSize", ""}}),
                    "UpdaterConfigXMLError", 260},
        FailureCase{"KeyCaseMatters",
                    [] {
                        std::string x = ConfigXml({{"Start", "-"}});
                        return x.insert(x.find("<String"), "<String Key=\"START\" Value=\"s\"/>");
                    }(),
                    "UpdaterConfigXMLError", 215},
        FailureCase{"LastRequired", ConfigXml({{"SendDumpMailAgreementAsk", "-"}}),
                    "UpdaterConfigXMLError", 259}),
    [](const auto& info) { return info.param.name; });

TEST(Config, LoadsEveryKeyWithTheReadersRules) {
    kxtest::TempDir dir;
    std::string xml = ConfigXml({{"OpenWithWebBrowser", "-"},
                                 {"IsTestServer", "-"},
                                 {"Fail", "Tom &amp; Jerry &lt;3"},
                                 {"Update", R"(C:\\Games \x)"}});
    // Duplicates, a Key in another case, and nested elements are not what counts.
    xml.insert(xml.find("<UpdaterConfig>") + 15,
               "<Other><String Key=\"Start\" Value=\"nested\"/></Other>"
               "<String Key=\"start\" Value=\"lower\"/>"
               "<String Value=\"no key\"/>"
               "<String Key=\"Start\" Value=\"first\"/>");
    kxtest::WriteFile(dir / "updater.config.xml", xml);
    CConfig config;
    ASSERT_FALSE(config.Load(dir / "updater.config.xml").has_value());
    EXPECT_EQ(config.Get("Start"), "first");
    EXPECT_EQ(config.Get("Fail"), "Tom & Jerry <3");
    EXPECT_EQ(config.Get("Update"), R"(C:\Games x)");
    EXPECT_EQ(config.Get("Revisions"), "http://127.0.0.1:9/Revisions/");
    EXPECT_EQ(config.Get("IsTestServer"), "");
    EXPECT_EQ(config.Get("OpenWithWebBrowser"), "");
    EXPECT_EQ(config.Get("UpdaterConfigXMLNotExist"), "UpdaterConfigXMLNotExist");
    EXPECT_EQ(config.Get("NotAKey"), "");
}

TEST(Config, LinesAreJoinedWithoutBlanks) {
    kxtest::TempDir dir;
    std::string xml = ConfigXml({{"Checking", "Check\r\ning"}});
    kxtest::WriteFile(dir / "updater.config.xml", xml);
    CConfig config;
    ASSERT_FALSE(config.Load(dir / "updater.config.xml").has_value());
    EXPECT_EQ(config.Get("Checking"), "Checking");
}

TEST(Config, KeyTableNumbersAscendAndAreUnique) {
    int last = 0;
    for (const ConfigKey& k : CConfig::KeyTable()) {
        if (k.check == 0)
            continue;
        EXPECT_GT(k.check, last) << k.key;
        EXPECT_NE(k.check, 200);
        last = k.check;
    }
    EXPECT_EQ(last, 260);
    // The table's 66 keys, then the optional keys of signed releases and
    // mirrors (the product, the serial's texts), the low-speed limit, the
    // download limit and its text, the lock folder's text, those of the window's repair,
    // the messages that say what to do next, and the window's name, status
    // line and notices.
    EXPECT_EQ(CConfig::KeyTable().size(), 96u);
}

} // namespace

namespace {

TEST(Config, ShippedExampleIsComplete) {
    CConfig config;
    auto failure = config.Load(KX_SOURCE_DIR "/dist/updater.config.xml");
    EXPECT_FALSE(failure.has_value()) << (failure ? failure->number : 0);
    EXPECT_EQ(config.Get("Notice"), "None");
    EXPECT_EQ(config.Get("DownloadBlockSize"), "8192");
    for (const char* key : {"ReleaseNotSigned", "ReleaseBadSignature", "ReleaseExpired",
                            "ReleaseOlder", "ReleaseBadFile", "ReleaseKeyInvalid"})
        EXPECT_FALSE(config.Get(key).empty()) << key;
}

// The crash report's application name: the Revisions value after its
// "://", or from its third character on when it has none.
TEST(CrashAppName, TakesTheAddressAfterItsScheme) {
    EXPECT_EQ(CUpdaterApp::CrashAppName("http://host/folder/"), "updater_KOR/host/folder/327812");
    EXPECT_EQ(CUpdaterApp::CrashAppName("//host/folder/"), "updater_KOR/host/folder/327812");
    EXPECT_EQ(CUpdaterApp::CrashAppName("h"), "updater_KOR/327812");
    EXPECT_EQ(CUpdaterApp::CrashAppName("http://user:secret@host/f/"), "updater_KOR/host/f/327812");
    EXPECT_EQ(CUpdaterApp::CrashAppName("http://host/a@b/"), "updater_KOR/host/a@b/327812");
    EXPECT_EQ(CUpdaterApp::CrashAppName("x://" + std::string(600, 'a')).size(), 511u);
}

} // namespace
