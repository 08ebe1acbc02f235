#include "log/KXToolLogHandler.h"

#include <gtest/gtest.h>
#include <regex>

using nymLog::KXToolLogHandler;

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        handler = KXToolLogHandler::Instance();
        handler->ResetForTest();
        nymLog::SetLogLevel(6, "ignored", 1);
    }
    // Splits the recent-lines text at the time stamps that start each line.
    std::vector<std::string> Lines() {
        std::string all = handler->GetRecentLines();
        std::vector<std::string> lines;
        std::regex stamp(R"(\d{4}/\d\d/\d\d \[\d\d:\d\d:\d\d\] )");
        std::vector<size_t> starts;
        for (auto it = std::sregex_iterator(all.begin(), all.end(), stamp);
             it != std::sregex_iterator(); ++it)
            starts.push_back(static_cast<size_t>(it->position()));
        for (size_t i = 0; i < starts.size(); ++i)
            lines.push_back(all.substr(
                starts[i], (i + 1 < starts.size() ? starts[i + 1] : all.size()) - starts[i]));
        return lines;
    }
    KXToolLogHandler* handler = nullptr;
    static constexpr char kLogSource[] = "S";
};

TEST_F(LogTest, LineFormatsByLevel) {
    nymLog::LogError(nymLog::LogRecord("S", 74), "patch", "went %s", "wrong");
    nymLog::LogNotice(LOG_RECORD, "common", "launcher start");
    nymLog::LogWarning(LOG_RECORD, "patch", "w");
    nymLog::LogInfo(LOG_RECORD, "patch", "use steam %d", 1);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(
            R"(\d{4}/\d\d/\d\d \[\d\d:\d\d:\d\d\] \(Error\) S\(74\): \[patch\] went wrong)")))
        << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(\] \(Notice\) launcher start$)")));
    EXPECT_TRUE(std::regex_search(lines[2], std::regex(R"(\] \(Warning\) w$)")));
    EXPECT_TRUE(std::regex_search(lines[3], std::regex(R"(\] \(Info\) use steam 1$)")));
}

TEST_F(LogTest, ThresholdDropsDebugKeepsInfo) {
    nymLog::LogDebug(LOG_RECORD, "common", "debug");
    EXPECT_EQ(handler->GetRecentLines(), "");
    nymLog::LogInfo(LOG_RECORD, "common", "info");
    EXPECT_EQ(Lines().size(), 1u);
    nymLog::SetLogLevel(3, "", 0);
    nymLog::LogNotice(LOG_RECORD, "common", "dropped");
    nymLog::LogError(LOG_RECORD, "common", "kept");
    EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(LogTest, RingKeepsTheLast500InAgeOrder) {
    for (int i = 1; i <= 499; ++i)
        nymLog::LogNotice(LOG_RECORD, "common", "line %d", i);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 499u);
    EXPECT_TRUE(lines.front().ends_with("line 1"));
    EXPECT_TRUE(lines.back().ends_with("line 499"));

    nymLog::LogNotice(LOG_RECORD, "common", "line 500");
    nymLog::LogNotice(LOG_RECORD, "common", "line 501");
    lines = Lines();
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_TRUE(lines.front().ends_with("line 2"));
    EXPECT_TRUE(lines.back().ends_with("line 501"));

    // The signal-safe copy gives the same lines, one a line, cut to the buffer.
    std::string all;
    for (const std::string& line : handler->GetRecentLineList())
        all += line + "\n";
    std::vector<char> buffer(all.size() + 1);
    EXPECT_EQ(handler->CopyRecentLines(buffer.data(), buffer.size()), all.size());
    EXPECT_EQ(std::string(buffer.data()), all);
    char small[11];
    EXPECT_EQ(handler->CopyRecentLines(small, sizeof small), 10u);
    EXPECT_EQ(std::string(small), all.substr(0, 10));
}

TEST_F(LogTest, LongMessagesAreCut) {
    std::string big(2000, 'x');
    nymLog::LogRecord record("S", 1);
    nymLog::LogNotice(std::move(record), "common", "%s", big.c_str());
    std::string line = handler->GetRecentLines();
    EXPECT_EQ(line.size(), 1023u); // the whole line is held in 1023 characters
    EXPECT_EQ(line.find("(Notice) x"), 22u);
}

TEST_F(LogTest, AssertAndDataErrorShowBoxAndQuit) {
    std::vector<std::string> boxes;
    int quits = 0;
    handler->m_messageBox = [&](const std::string& text, const char* caption) {
        boxes.push_back(std::string(caption) + ":" + text);
    };
    handler->m_postQuit = [&](int) { ++quits; };
    nymLog::LogAssert("File", 9, true, "never");
    nymLog::LogAssert("File", 9, false, "value %d", 3);
    nymLog::LogDataError("Data", 2, false, "bad");
    handler->m_messageBox = nullptr;
    handler->m_postQuit = nullptr;
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], "Assert:File (9) : value 3");
    EXPECT_EQ(boxes[1], "DataError:Data (2) : bad");
    EXPECT_EQ(quits, 1);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("(Assert) File (9) : value 3"));
    EXPECT_TRUE(lines[1].ends_with("(DataError) Data (2) : bad"));
}

} // namespace
