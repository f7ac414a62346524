#include "OperationTestSupport.hpp"

#include <stdexcept>

using namespace optest;

namespace {

class Chatty : public Operation {
public:
    int line = 0;

protected:
    void execute() override {
        line = __LINE__ + 1;
        log().notice("working on it");
        finish();
    }
};

class OperationLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        OperationLog::setSink([this](const LogEntry& entry) {
            std::lock_guard lock(mutex);
            entries.push_back(entry);
        });
    }
    void TearDown() override {
        OperationLog::setEnabled(false);
        OperationLog::setSink(nullptr);
    }
    std::vector<LogEntry> take() {
        std::lock_guard lock(mutex);
        return std::exchange(entries, {});
    }
    std::mutex mutex;
    std::vector<LogEntry> entries;
    OperationQueue queue;
};

TEST_F(OperationLogTest, OffByDefaultAndWhileSwitchedOff) {
    EXPECT_FALSE(OperationLog::isEnabled());
    auto operation = std::make_shared<Chatty>();
    queue.addOperation(operation);
    operation->waitUntilFinished();
    EXPECT_TRUE(take().empty());
}

TEST_F(OperationLogTest, AnOperationsChannelWritesSeverityChannelAndCallSite) {
    OperationLog::setEnabled(true);
    auto operation = std::make_shared<Chatty>();
    operation->setName("chatty one");
    queue.addOperation(operation);
    operation->waitUntilFinished();
    auto written = take();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].severity, LogSeverity::notice);
    EXPECT_EQ(written[0].message, "working on it");
    EXPECT_NE(written[0].channel.find("Chatty #" + std::to_string(operation->identifier())), std::string::npos);
    EXPECT_NE(written[0].channel.find("chatty one"), std::string::npos);
    EXPECT_NE(std::string(written[0].location.file_name()).find("OperationLogTest.cpp"), std::string::npos);
    EXPECT_EQ(written[0].location.line(), static_cast<unsigned>(operation->line));

    // One channel switched off stays silent; the others go on.
    LogChannel quiet("quiet");
    LogChannel loud("loud");
    quiet.setEnabled(false);
    quiet.error("not written");
    loud.error("written");
    written = take();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].channel, "loud");
    EXPECT_EQ(written[0].severity, LogSeverity::error);
}

TEST_F(OperationLogTest, ATextMadeByACallableIsMadeOnlyWhenItIsWritten) {
    int made = 0;
    auto makeText = [&made] {
        ++made;
        return std::string("made text");
    };
    LogChannel channel("lazy");
    channel.verbose(makeText);  // the global switch is off
    OperationLog::setEnabled(true);
    channel.setEnabled(false);
    channel.warning(makeText);  // the channel is off
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(take().empty());

    channel.setEnabled(true);
    const unsigned line = __LINE__ + 1;
    channel.verbose(makeText);
    EXPECT_EQ(made, 1);
    auto written = take();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].severity, LogSeverity::verbose);
    EXPECT_EQ(written[0].channel, "lazy");
    EXPECT_EQ(written[0].message, "made text");
    EXPECT_EQ(written[0].location.line(), line);

    // A text that fails to be made is not written, and the failure stays in the log.
    EXPECT_NO_THROW(channel.message(LogSeverity::error, []() -> std::string { throw std::runtime_error("no text"); }));
    EXPECT_TRUE(take().empty());
}

TEST_F(OperationLogTest, WithoutASinkLinesGoToStandardError) {
    OperationLog::setSink(nullptr);
    OperationLog::setEnabled(true);
    testing::internal::CaptureStderr();
    LogChannel("com.example.channel").warning("something odd");
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("[Velkora] WARNING com.example.channel: something odd (OperationLogTest.cpp:"), std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
