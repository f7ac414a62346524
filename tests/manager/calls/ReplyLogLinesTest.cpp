// With the diagnostic log switched on by its variable, a hostile reply to any of a call's
// exchanges leaves only short, valid UTF-8 log lines, on a sink and on standard error, and the
// error the delegate hears stays short and valid too.
#include "manager/calls/StubbedManagerTest.hpp"

#include "model/VelkoraConfigurationsAccess.hpp"
#include "platform/operations/OperationLog.hpp"
#include "support/CallsOver.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

using namespace velkora;
using namespace nettest;
using velkora::testing::StubReply;

namespace {

constexpr const char* kConfigPath = "/velkora/v1/config";
constexpr const char* kConnectPath = "/connectV1";
constexpr const char* kIncentivePath = "/getIncentiveV1";

// A few hundred bytes: a log message, and an error text the app is given.
constexpr std::size_t kShortText = 600;
// A standard error line adds the severity, the channel and the call site to its message.
constexpr std::size_t kShortLine = kShortText + 400;

// Whether `text` is well-formed UTF-8 holding no control character (C0, DEL or C1), so that
// it cannot break a line or drive a terminal. Says where it is not.
::testing::AssertionResult printableUTF8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07u;
        } else {
            return ::testing::AssertionFailure() << "byte " << int(lead) << " at " << i << " starts no character";
        }
        if (text.size() - i < length) return ::testing::AssertionFailure() << "a character is cut at " << i;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) return ::testing::AssertionFailure() << "bad continuation at " << i + k;
            code = (code << 6) | (next & 0x3Fu);
        }
        const std::uint32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < lowest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return ::testing::AssertionFailure() << "not a valid character at " << i;
        }
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
            return ::testing::AssertionFailure() << "control character " << code << " at " << i;
        }
        i += length;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult shortPrintableUTF8(const std::string& text, std::size_t bound) {
    if (text.size() > bound) {
        return ::testing::AssertionFailure() << text.size() << " bytes, more than " << bound << ": "
                                             << text.substr(0, 200) << "...";
    }
    return printableUTF8(text);
}

class Reports : public VelkoraDelegate {
public:
    void trackResult(std::shared_ptr<const VelkoraTrackResponse>, std::optional<NSError> and_) override {
        add(std::move(and_));
    }
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse>, std::optional<NSError> and_) override {
        add(std::move(and_));
    }
    // The errors of the first `count` reports; empty when they did not arrive in 60 s.
    std::optional<std::vector<std::optional<NSError>>> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 60s, [&] { return errors_.size() >= count; })) return std::nullopt;
        return errors_;
    }

private:
    void add(std::optional<NSError> error) {
        std::lock_guard lock(mutex_);
        errors_.push_back(std::move(error));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<NSError>> errors_;
};

enum class Writer { sink, standardError };

// The log as written: with a sink, each entry's message (channel aside); on standard error,
// each line.
class WrittenLog {
public:
    explicit WrittenLog(Writer writer) : writer_(writer) {
        if (writer_ == Writer::sink) {
            platform::OperationLog::setSink([this](const platform::LogEntry& entry) {
                std::lock_guard lock(mutex_);
                texts_.push_back(entry.message);
                channels_.push_back(entry.channel);
            });
        } else {
            platform::OperationLog::setSink({});
            ::testing::internal::CaptureStderr();
        }
    }
    ~WrittenLog() {
        if (!finished_) finish();
        platform::OperationLog::setEnabled(false);
        platform::OperationLog::setSink({});
    }
    WrittenLog(const WrittenLog&) = delete;
    WrittenLog& operator=(const WrittenLog&) = delete;

    // Stops capturing; the texts written until then.
    std::vector<std::string> finish() {
        finished_ = true;
        if (writer_ == Writer::sink) {
            platform::OperationLog::setSink([](const platform::LogEntry&) {});
            std::lock_guard lock(mutex_);
            return texts_;
        }
        std::istringstream written(::testing::internal::GetCapturedStderr());
        std::vector<std::string> lines;
        for (std::string line; std::getline(written, line);) lines.push_back(line);
        return lines;
    }
    std::vector<std::string> channels() {
        std::lock_guard lock(mutex_);
        return channels_;
    }

private:
    Writer writer_;
    bool finished_ = false;
    std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<std::string> channels_;
};

// A member the decoders ignore, holding what a hostile service may send.
struct Hostile {
    const char* name;
    std::string member;
    const char* quoted;  // what a line quoting it must show: a bad byte is written out, not sent
};

std::vector<Hostile> hostileMembers() {
    return {
        {"a 100,000-byte string ending in byte 0xFF", "\"x\": \"" + std::string(99'999, 'a') + "\xFF\"", "\\xFF"},
        {"a 1,000,000-digit number", "\"x\": " + std::string(1'000'000, '7'), "777"},
    };
}

// Each exchange of a get-incentive call, good and with a hostile member in its reply.
struct Exchange {
    const char* path;
    std::string (*reply)(const std::string& extra);
};

std::vector<Exchange> exchanges() {
    return {
        {kConfigPath, [](const std::string& extra) { return "{\"trackSessionPercent\": 0" + extra + "}"; }},
        {kConnectPath,
         [](const std::string& extra) {
             return R"([{"variant": {"name": "B", "isControl": false, "isEngagementVisible": true})" + extra + "}]";
         }},
        {kIncentivePath,
         [](const std::string& extra) { return R"({"expirationDate": 1700000000000, "incentiveId": 1)" + extra + "}"; }},
    };
}

class ReplyLogLines : public StubbedManagerTest {
protected:
    void TearDown() override {
        platform::OperationLog::setEnabled(false);
        platform::OperationLog::setSink({});
    }
};

TEST_F(ReplyLogLines, AHostileReplyLeavesOnlyShortValidLinesAndAShortValidError) {
    for (const auto writer : {Writer::sink, Writer::standardError}) {
        for (const auto& hostile : hostileMembers()) {
            for (const auto& faulted : exchanges()) {
                SCOPED_TRACE(std::string(faulted.path) + " with " + hostile.name +
                             (writer == Writer::sink ? ", on a sink" : ", on standard error"));
                for (const auto& exchange : exchanges()) {
                    const bool isFaulted = std::string_view(exchange.path) == faulted.path;
                    services_.reply(exchange.path,
                                    StubReply::json(200, exchange.reply(isFaulted ? ", " + hostile.member : "")));
                }
                std::vector<std::string> texts;
                std::vector<std::string> channels;
                std::optional<std::vector<std::optional<NSError>>> reports;
                {
                    WrittenLog log(writer);
                    auto queue = std::make_shared<VelkoraSDKQueue>();
                    auto manager = makeManager({.queue = queue, .loggingVariable = "true"});
                    auto delegate = std::make_shared<Reports>();
                    manager->configure(VelkoraConfigurationsAccess::make("1111", "client-a", std::nullopt, "visitor-a",
                                                                         false, std::nullopt,
                                                                         std::vector<std::string>{"web"}, nullptr),
                                       delegate);
                    manager->getIncentive(VelkoraCart("cart-1", {}, 60.0, 60.0, 0), VelkoraPageType::cartPage,
                                          function_text::getIncentive);
                    reports = delegate->waitFor(1);
                    // The remote configuration's exchange ends on its own: wait for every one.
                    EXPECT_TRUE(velkora::testing::callsOver(*queue, 60s));
                    texts = log.finish();
                    channels = log.channels();
                }
                ASSERT_TRUE(reports) << "the call was not reported";
                ASSERT_EQ(reports->size(), 1u);

                // The hostile reply was read and refused, and the log says so.
                std::size_t refusals = 0;
                for (const auto& text : texts) {
                    if (text.find("not valid JSON") == std::string::npos) continue;
                    ++refusals;
                    EXPECT_NE(text.find(hostile.quoted), std::string::npos) << text.substr(0, 1000);
                }
                EXPECT_EQ(refusals, 1u);
                const std::size_t bound = writer == Writer::sink ? kShortText : kShortLine;
                for (const auto& text : texts) {
                    EXPECT_TRUE(shortPrintableUTF8(text, bound));
                    if (writer == Writer::standardError) {
                        EXPECT_EQ(text.rfind("[Velkora] ", 0), 0u) << text;
                    }
                }
                for (const auto& channel : channels) EXPECT_TRUE(shortPrintableUTF8(channel, kShortText));

                // A refused call reply reaches the app as the short, fixed parse failure; a
                // refused configuration only leaves the defaults in force.
                const auto& error = reports->front();
                if (std::string(faulted.path) == kConfigPath) {
                    EXPECT_FALSE(error.has_value()) << error->localizedDescription();
                    continue;
                }
                ASSERT_TRUE(error.has_value());
                EXPECT_EQ(error->domain(), "Velkora.VelkoraErrors");
                EXPECT_EQ(error->code(), 3);
                EXPECT_TRUE(shortPrintableUTF8(error->localizedDescription(), kShortText));
                for (const auto& [key, value] : error->userInfo()) {
                    EXPECT_TRUE(shortPrintableUTF8(key, kShortText));
                    EXPECT_TRUE(shortPrintableUTF8(value, kShortText)) << key;
                }
            }
        }
    }
}

}  // namespace
