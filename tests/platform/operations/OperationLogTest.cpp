/*
 * Tests the operation log: a global switch that is off by default, a switch per channel, an
 * optional sink that receives each entry, and standard error as the output when no sink is set.
 * The fixture's sink appends entries under a mutex, and take drains them, so each check sees only
 * what was written since the last take. The tests also cover logExcerpt, which escapes control
 * characters and invalid UTF-8 and cuts long texts in their middle, and check that messages reach
 * the sink and stderr in that form. TearDown switches logging off and removes the sink so each
 * test starts from the defaults.
 */
#include "OperationTestSupport.hpp"

#include "platform/storage/Utf8.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>

using namespace optest;

namespace {

class Chatty : public Operation {
public:
    int line = 0;

protected:
    void execute() override {
        // Stores the source line of the log call just below, for comparison with the entry's
        // recorded location.
        line = __LINE__ + 1;
        log().notice("working on it");
        finish();
    }
};

class OperationLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink may be called from a worker thread executing an operation, hence the lock.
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
        // Swaps in an empty vector, so each call returns only the entries written since the
        // previous one.
        return std::exchange(entries, {});
    }
    std::mutex mutex;
    std::vector<LogEntry> entries;
    OperationQueue queue;
};

TEST_F(OperationLogTest, OffByDefaultAndWhileSwitchedOff) {
    // Relies on every earlier test's TearDown having switched the log off again.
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
    // An operation's channel names its class and identifier, and also its name once one is set.
    EXPECT_NE(written[0].channel.find("Chatty #" + std::to_string(operation->identifier())), std::string::npos);
    EXPECT_NE(written[0].channel.find("chatty one"), std::string::npos);
    EXPECT_NE(std::string(written[0].location.file_name()).find("OperationLogTest.cpp"), std::string::npos);
    // The location is that of the log call inside Chatty::execute.
    EXPECT_EQ(written[0].location.line(), static_cast<unsigned>(operation->line));

    // One channel switched off stays silent; the others go on.
    LogChannel quiet("quiet");
    LogChannel loud("loud");
    // A switched-off channel drops its entries even while the global switch is on.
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
    // makeText was never called: a text is made only once both switches let the entry through.
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(take().empty());

    channel.setEnabled(true);
    // The line of the verbose call just below, which the entry's location must match.
    const unsigned line = __LINE__ + 1;
    channel.verbose(makeText);
    // Made exactly once, when the entry was written.
    EXPECT_EQ(made, 1);
    auto written = take();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].severity, LogSeverity::verbose);
    EXPECT_EQ(written[0].channel, "lazy");
    EXPECT_EQ(written[0].message, "made text");
    EXPECT_EQ(written[0].location.line(), line);

    // A text that fails to be made is not written, and the failure stays in the log.
    EXPECT_NO_THROW(channel.message(LogSeverity::error, []() -> std::string { throw std::runtime_error("no text"); }));
    // The exception thrown by the callable does not escape message, and no entry reaches the sink.
    EXPECT_TRUE(take().empty());
}

TEST_F(OperationLogTest, WithoutASinkLinesGoToStandardError) {
    // Removing the sink sends lines to stderr as a tag, the severity in capitals, the channel, the
    // message and the call site's file and line.
    OperationLog::setSink(nullptr);
    OperationLog::setEnabled(true);
    testing::internal::CaptureStderr();
    LogChannel("com.example.channel").warning("something odd");
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("[Velkora] WARNING com.example.channel: something odd (OperationLogTest.cpp:"), std::string::npos)
        << text;
    // Each line ends in a newline.
    EXPECT_EQ(text.back(), '\n');
}

// Control characters and bytes that are not UTF-8 are written out; characters are kept.
TEST_F(OperationLogTest, AMessageIsWrittenWithItsControlsAndStrayBytesEscaped) {
    using namespace std::string_literals;
    // Each case pairs a raw message with the escaped form the log must show for it.
    struct Case {
        const char* name;
        std::string message;
        std::string shown;
    };
    // Every shown form uses backslash escapes only, so it is printable text that escaping again
    // must leave unchanged.
    const Case cases[] = {
        {"plain", "plain words", "plain words"},
        {"line breaks and tabs", "tab\tnew\nline\rend", "tab\\tnew\\nline\\rend"},
        {"escape, NUL and DEL", "\x1B[31mred\0!\x7F"s, "\\x1B[31mred\\x00!\\x7F"},
        {"C1 controls", "next \xC2\x85 csi \xC2\x9B", "next \\u0085 csi \\u009B"},
        {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\\u2028b\\u2029c"},
        {"bidirectional embeddings and overrides",
         "\xE2\x80\xAA" "1\xE2\x80\xAB" "2\xE2\x80\xAC" "3\xE2\x80\xAD" "4\xE2\x80\xAE" "5",
         "\\u202A1\\u202B2\\u202C3\\u202D4\\u202E5"},
        {"bidirectional isolates", "\xE2\x81\xA6" "1\xE2\x81\xA7" "2\xE2\x81\xA8" "3\xE2\x81\xA9" "4",
         "\\u20661\\u20672\\u20683\\u20694"},
        {"direction marks and byte order mark", "l\xE2\x80\x8Er\xE2\x80\x8F" "bom\xEF\xBB\xBF",
         "l\\u200Er\\u200Fbom\\uFEFF"},
        {"their neighbours are kept", "\xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA \xE2\x80\x8D \xEF\xBB\xBE",
         "\xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA \xE2\x80\x8D \xEF\xBB\xBE"},
        {"characters of two to four bytes", "\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xC2\xA0",
         "\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xC2\xA0"},
        {"stray bytes", "\xFF\xFE bad \x80", "\\xFF\\xFE bad \\x80"},
        {"a character cut short", "cut \xE6\x97", "cut \\xE6\\x97"},
        {"an overlong form", "overlong \xC0\xAF", "overlong \\xC0\\xAF"},
        {"a surrogate", "surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
        {"above U+10FFFF", "above \xF4\x90\x80\x80", "above \\xF4\\x90\\x80\\x80"},
        {"a backslash is kept", "a\\xFF stays", "a\\xFF stays"},
    };
    OperationLog::setEnabled(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logExcerpt(c.message), c.shown);
        // A backslash is not itself escaped, so an escaped form passes through as it is; the last
        // case fixes that rule.
        EXPECT_EQ(logExcerpt(c.shown), c.shown) << "quoting it again changes it";
        LogChannel("escapes").warning(c.message);
        const auto written = take();
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].message, c.shown);

        // Removes the sink to check that stderr shows the same escaped text, then reinstalls the
        // fixture's sink for the next case.
        OperationLog::setSink(nullptr);
        testing::internal::CaptureStderr();
        LogChannel("escapes").warning(c.message);
        const std::string line = testing::internal::GetCapturedStderr();
        // rfind with position 0 returns 0 only when the line starts with the expected prefix.
        EXPECT_EQ(line.rfind("[Velkora] WARNING escapes: " + c.shown + " (OperationLogTest.cpp:", 0), 0u) << line;
        OperationLog::setSink([this](const LogEntry& entry) {
            std::lock_guard lock(mutex);
            entries.push_back(entry);
        });
    }
}

// A long text keeps its start and its end, cut on character boundaries, and says how many
// bytes it left out; the log writes no message longer than its bound, on a sink or on stderr.
TEST_F(OperationLogTest, ALongTextIsCutInItsMiddleAndTheCutIsCounted) {
    // Each text is many copies of unit followed by one last piece, so head and tail of the excerpt
    // can be checked unit by unit.
    struct Case {
        const char* name;
        std::string text;
        std::string unit;   // the text is made of this, shown as `shown`...
        std::string shown;
        std::string last;   // ...but for its last byte or character, shown as `lastShown`
        std::string lastShown;
    };
    const std::string kanji = "\xE6\x97\xA5";
    // The texts are 100,000, 150,000, 10,001 and 10,001 bytes long.
    const Case cases[] = {
        {"letters ending in a stray byte", std::string(99'999, 'a') + "\xFF", "a", "a", "\xFF", "\\xFF"},
        {"characters of three bytes", [&] {
             std::string text;
             for (int i = 0; i < 50'000; ++i) text += kanji;
             return text;
         }(), kanji, kanji, kanji, kanji},
        {"stray bytes", std::string(10'000, '\xFE') + "!", "\xFE", "\\xFE", "!", "!"},
        {"line breaks", std::string(10'000, '\n') + "\t", "\n", "\\n", "\t", "\\t"},
    };
    // Captures the head, the number of bytes cut and the tail around the marker; the lazy .*? ends
    // the head at the first marker.
    const std::regex excerpt(R"(^(.*?)\[\.\.\. (\d+) bytes cut \.\.\.\](.*)$)");
    for (const std::size_t bound : {std::size_t{64}, kLogExcerptBytes, kLogMessageBytes}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " within " + std::to_string(bound));
            const std::string shown = logExcerpt(c.text, bound);
            EXPECT_LE(shown.size(), bound);
            // The excerpt must use all but at most 48 bytes of its bound.
            EXPECT_GE(shown.size(), bound - 48) << "much shorter than it may be: " << shown;
            EXPECT_TRUE(isValidUTF8(shown)) << shown;
            // An excerpt that already fits its bound must come back unchanged.
            EXPECT_EQ(logExcerpt(shown, bound), shown) << "quoting it again changes it";
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(shown, parts, excerpt)) << shown;
            const std::string head = parts[1];
            const std::string tail = parts[3];
            ASSERT_TRUE(tail.ends_with(c.lastShown)) << shown;
            // The tail without its final shown piece, which must consist of whole shown units.
            const std::string body = tail.substr(0, tail.size() - c.lastShown.size());
            // Head and tail are whole units, and with the cut they account for every byte.
            ASSERT_FALSE(head.empty());
            ASSERT_EQ(head.size() % c.shown.size(), 0u) << shown;
            ASSERT_EQ(body.size() % c.shown.size(), 0u) << shown;
            for (std::size_t i = 0; i < head.size(); i += c.shown.size()) ASSERT_EQ(head.substr(i, c.shown.size()), c.shown);
            for (std::size_t i = 0; i < body.size(); i += c.shown.size()) ASSERT_EQ(body.substr(i, c.shown.size()), c.shown);
            // Turns kept shown units back into input bytes: for stray bytes each "\\xFE" is 4
            // shown bytes but 1 input byte, so 40 shown bytes in head and body keep 10 bytes, plus
            // 1 for "!"; with a cut of 9,990 they add up to 10,001.
            const std::size_t kept = (head.size() + body.size()) / c.shown.size() * c.unit.size() + c.last.size();
            EXPECT_EQ(kept + std::stoull(parts[2].str()), c.text.size()) << shown;
        }
    }

    OperationLog::setEnabled(true);
    // The 100,000-byte text written through a channel must be cut to the message bound.
    LogChannel("long").error(cases[0].text);
    const auto written = take();
    ASSERT_EQ(written.size(), 1u);
    const std::string& message = written[0].message;
    EXPECT_LE(message.size(), kLogMessageBytes);
    // The cut message keeps the start of the text and its escaped final stray byte.
    EXPECT_TRUE(message.starts_with("aaaa") && message.ends_with("aaaa\\xFF")) << message;
    OperationLog::setSink(nullptr);
    testing::internal::CaptureStderr();
    LogChannel("long").error(cases[0].text);
    const std::string line = testing::internal::GetCapturedStderr();
    // The stderr line carries exactly the cut message the sink received, followed by " (" and the
    // call site.
    EXPECT_EQ(line.rfind("[Velkora] ERROR long: " + message + " (", 0), 0u) << line.substr(0, 1000);
    // The escaped message holds no raw newline, so the line's terminator is its only one.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

}  // namespace
