// The release manifest's text: what it writes reads back, anything else is refused.
#include "updater/formats/ReleaseManifest.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(ReleaseManifest, ReadsWhatItWritesAndRefusesEverythingElse) {
    CReleaseManifest manifest;
    manifest.serial = 12;
    ASSERT_TRUE(ParseUtc("2027-01-12T10:00:00Z", &manifest.expires));
    manifest.files["6.zip"] = {5120, {}};
    manifest.files["6.zip"].sha256[0] = 0xab;
    manifest.files["revisions_v2.txt"] = {6, {}};
    const std::string text = manifest.Text();
    auto back = CReleaseManifest::Parse("# made by hand\n\n" + text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Text(), text);
    EXPECT_EQ(back->Find("6.zip")->size, 5120u);
    EXPECT_EQ(back->Find("7.zip"), nullptr);

    const std::string hash(64, '0');
    const std::string head = "kestrane-release 1\nserial 3\nexpires 2027-01-12T10:00:00Z\n";
    const std::string bad[] = {
        "serial 3\nexpires 2027-01-12T10:00:00Z\n",                        // no header
        "kestrane-release 1\nexpires 2027-01-12T10:00:00Z\n",              // no serial
        "kestrane-release 1\nserial 3\n",                                  // no expiry
        head + "serial 4\n",                                               // serial twice
        "kestrane-release 1\nserial -3\nexpires 2027-01-12T10:00:00Z\n",   // not a number
        "kestrane-release 1\nserial 3\nexpires 2027-02-30T10:00:00Z\n",    // no such day
        head + "file 6.zip 10 " + hash.substr(1) + "\n",                   // short hash
        head + "file 6.zip 10 " + hash + "\nfile 6.zip 10 " + hash + "\n", // twice
        head + "file 6.zip " + hash + "\n",                                // no size
        head + "file 6.zip 10 " + hash + " extra\n",                       // extra word
        head + "mirror http://x/\n",                                       // unknown line
    };
    for (const std::string& text : bad)
        EXPECT_FALSE(CReleaseManifest::Parse(text)) << text;
}

// Caches are told to fetch afresh exactly the names a release rewrites;
// a per-revision name asked for fresh would cost every cache its copy.
TEST(ServerFileNames, OnlyTheNamesEveryReleaseRewritesAreAskedForFresh) {
    const struct {
        const char* name;
        bool rewritten;
    } cases[] = {
        {"revisions_v2.txt", true},
        {"prepare_revision_v2.txt", true},
        {"QAR_FOLDER/qar_file_list.txt", true},
        {"release_manifest.txt", true},
        {"release_manifest.txt.minisig", true},
        {"release_manifest.txt.0123456789ABCDEF.minisig", true},
        {"6.zip", false},
        {"6.z01", false},
        {"full-6.zip", false},
        {"tables/6.txt", false},
        {"deltas/6.zip", false},
        {"deltas/6.txt", false},
        {"lists/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.txt", false},
        {"qar_file_list.txt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsRewrittenName(c.name), c.rewritten) << c.name;
}

} // namespace
