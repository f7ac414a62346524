// Replies whose parsed form would be far larger than their text: each ends in its documented
// outcome under the default settings, and one such reply, whatever it holds, stays within the
// library's memory bound (checked under an address-space limit in a child process).

#include "model/StrictJSONReader.hpp"
#include "model/VelkoraErrorsValue.hpp"
#include "platform/operations/OperationLog.hpp"
#include "support/Compression.hpp"
#include "support/IncentiveExchange.hpp"
#include "support/ScopedSettings.hpp"
#include "support/StubServices.hpp"
#include "support/TempDir.hpp"

#include "support/LargeBodies.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace velkora::testing {
namespace {


constexpr const char* kPath = "/getIncentiveV1";
std::string reply(const std::string& extra) { return std::string("{") + kIncentiveReplyMembers + extra + "}"; }

// The values of a parsed document, as the reader counts them (keys not).
std::size_t valuesIn(const std::string& text) {
    std::size_t count = 0;
    const auto counting = [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (event == nlohmann::json::parse_event_t::value || event == nlohmann::json::parse_event_t::object_start ||
            event == nlohmann::json::parse_event_t::array_start) {
            ++count;
        }
        return true;
    };
    [[maybe_unused]] const auto parsed = nlohmann::json::parse(text, counting);
    return count;
}

// A valid reply whose ignored member [0,0,...] brings it to `values` values in all.
std::string zerosUpTo(std::size_t values) {
    const std::size_t own = valuesIn(reply(", \"x\": []"));
    std::string zeros;
    for (std::size_t i = own; i < values; ++i) zeros += zeros.empty() ? "0" : ",0";
    return reply(", \"x\": [" + zeros + "]");
}

enum class Ends { decoded, tooDeep, tooManyValues, notJSON, tooLarge };

struct Row {
    const char* name;
    std::function<std::string(std::size_t cap)> body;
    Ends ends;
};

// Every row is as large as the default cap allows, unless it says otherwise.
std::vector<Row> rows() {
    const std::string valid = std::string("{") + kIncentiveReplyMembers;
    return {
        {"arrays nested to the cap", [](std::size_t n) { return std::string(n / 2, '[') + std::string(n - n / 2, ']'); },
         Ends::tooDeep},
        {"objects nested to the cap",
         [](std::size_t n) {
             std::string open;
             const std::size_t levels = (n - 1) / 6;
             for (std::size_t i = 0; i < levels; ++i) open += "{\"a\":";
             return exactly(n, open + "0", "", std::string(levels, '}'));
         },
         Ends::tooDeep},
        {"nested as deep as allowed, in an ignored member",
         [](std::size_t) {
             const std::size_t depth = maximumReplyNesting - 1;  // the reply object is the first level
             return reply(", \"x\": " + std::string(depth, '[') + std::string(depth, ']'));
         },
         Ends::decoded},
        {"one level deeper than allowed, in an ignored member",
         [](std::size_t) {
             const std::size_t depth = maximumReplyNesting;
             return reply(", \"x\": " + std::string(depth, '[') + std::string(depth, ']'));
         },
         Ends::tooDeep},
        {"flat [0,0,...]", [](std::size_t n) { return exactly(n, "[0", ",0", "]"); }, Ends::tooManyValues},
        {"many objects [{},{},...]", [](std::size_t n) { return exactly(n, "[{}", ",{}", "]"); }, Ends::tooManyValues},
        {"many members in objects", [](std::size_t n) { return exactly(n, "[{\"a\":0}", ",{\"a\":0}", "]"); },
         Ends::tooManyValues},
        {"many strings", [](std::size_t n) { return exactly(n, "[\"\"", ",\"\"", "]"); }, Ends::tooManyValues},
        {"white space to the cap", [](std::size_t n) { return std::string(n, ' '); }, Ends::notJSON},
        {"a valid reply padded with white space to the cap",
         [](std::size_t n) { return exactly(n, reply(""), "", ""); }, Ends::decoded},
        {"a valid reply, one byte over the cap", [](std::size_t n) { return exactly(n + 1, reply(""), "", ""); },
         Ends::tooLarge},
        {"ignored member [0,0,...] to the cap",
         [valid](std::size_t n) { return exactly(n, valid + ", \"x\": [0", ",0", "]}"); }, Ends::tooManyValues},
        {"ignored member [{},...] to the cap",
         [valid](std::size_t n) { return exactly(n, valid + ", \"x\": [{}", ",{}", "]}"); }, Ends::tooManyValues},
        {"ignored member of as many values as allowed",
         [](std::size_t) { return zerosUpTo(maximumReplyValues); }, Ends::decoded},
        {"ignored member of one value more than allowed",
         [](std::size_t) { return zerosUpTo(maximumReplyValues + 1); }, Ends::tooManyValues},
        {"ignored long text to the cap",
         [valid](std::size_t n) { return exactly(n, valid + ", \"x\": \"", "x", "\"}"); }, Ends::decoded},
    };
}

// The incentive endpoint answers a valid reply first, then each row's body in table order,
// gzipped as a hostile service would send it (a few KB on the wire).
void serveRows(StubServices& services, std::size_t cap) {
    auto wires = std::make_shared<std::vector<std::string>>();
    wires->push_back(gzipCompressed(reply("")));
    for (const auto& row : rows()) wires->push_back(gzipCompressed(row.body(cap)));
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    services.replyWith(kPath, [wires, next](const StubRequest&) {
        const std::size_t index = (*next)++;
        return StubReply::encoded(200, (*wires)[std::min(index, wires->size() - 1)], "gzip");
    });
}

// The parse operations' log lines, while alive.
class ParseLog {
public:
    ParseLog() {
        platform::OperationLog::setSink([this](const platform::LogEntry& entry) {
            std::lock_guard lock(mutex_);
            if (entry.severity == platform::LogSeverity::error) errors_.push_back(entry.message);
        });
        platform::OperationLog::setEnabled(true);
    }
    ~ParseLog() {
        platform::OperationLog::setEnabled(false);
        platform::OperationLog::setSink({});
    }
    std::string last() {
        std::lock_guard lock(mutex_);
        return errors_.empty() ? std::string() : errors_.back();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        errors_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> errors_;
};

// Checks one row's outcome, and for a refusal the reason the log gives.
void expectEnds(const IncentiveExchange& exchange, Ends ends, const std::string& diagnostic) {
    switch (ends) {
        case Ends::decoded:
            EXPECT_TRUE(exchange.decoded) << (exchange.error ? exchange.error->bridged().localizedDescription() : "");
            return;
        case Ends::tooLarge:
            ASSERT_TRUE(exchange.error.has_value());
            EXPECT_EQ(exchange.error->bridged().domain(), "NSURLErrorDomain");
            EXPECT_EQ(exchange.error->bridged().code(), -1103);
            return;
        default: break;
    }
    EXPECT_FALSE(exchange.decoded);
    ASSERT_TRUE(exchange.error.has_value());
    const auto kind = asVelkoraErrors(*exchange.error);
    EXPECT_TRUE(kind && *kind == VelkoraErrors::parseFailure()) << exchange.error->bridged().localizedDescription();
    const char* reason = ends == Ends::tooDeep         ? "nested deeper than 256 levels"
                         : ends == Ends::tooManyValues ? "more than 200000 values"
                                                       : "not valid JSON";
    EXPECT_NE(diagnostic.find(reason), std::string::npos) << diagnostic;
}

// Runs the table against the services in the settings; the first exchange is the valid reply.
// `beforeRows` runs after it.
void runTable(const std::function<void()>& beforeRows = {}) {
    ParseLog log;
    auto session = std::make_shared<platform::Session>();
    auto queue = std::make_shared<platform::DispatchQueue>("tests.large-replies");
    const auto first = runIncentiveExchange(session, queue);
    ASSERT_TRUE(first.decoded);
    if (beforeRows) beforeRows();
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        log.clear();
        const auto exchange = runIncentiveExchange(session, queue);
        expectEnds(exchange, row.ends, log.last());
    }
}

TEST(LargeReplies, EachEndsInItsDocumentedOutcomeUnderTheDefaultSettings) {
    const std::size_t cap = VelkoraSettings().maximumReplyBytes;
    StubServices services;
    serveRows(services, cap);
    TempDir storage;
    ScopedSettings settings;
    services.useForSettings();
    settings.update([&](VelkoraSettings& s) { s.storageDirectory = storage.str(); });
    runTable();
    // Each went out once, the valid reply first.
    EXPECT_EQ(services.requests(kPath).size(), rows().size() + 1);
}

// Under an address-space limit of 64 MiB above what the process holds once warmed up, every
// row still ends in its own outcome: none fails for want of memory (which the parse would
// report as a reply that "could not be decoded"), and the process lives. Before the bounds,
// one deep reply took over 600 MB. The client runs in a child process; the services stay here.
// ASan and TSan reserve far more address space than that, so the sanitizer passes skip it.
TEST(LargeReplies, OneReplyStaysWithinSixtyFourMegabytesUnderAnAddressSpaceLimit) {
#ifdef VELKORA_SANITIZED
    GTEST_SKIP() << "sanitizer builds cannot run under an address-space limit";
#else
    StubServices services;
    serveRows(services, VelkoraSettings().maximumReplyBytes);
    char self[4096];
    const auto length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    // One malloc arena: each further one reserves 64 MiB of address space it may never use.
    const std::string command = "MALLOC_ARENA_MAX=1 VELKORA_LIMITED_SERVICE=" + services.hostPort() +
                                " VELKORA_LIMITED_CA='" + StubServices::caFile() + "' '" + self +
                                "' --gtest_filter=ReplyUnderMemoryLimit.* --gtest_brief=1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "the limited process ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(services.requests(kPath).size(), rows().size() + 1);
#endif
}

long vmSizeBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7)) * 1024;
    }
    return -1;
}

// The client half of the test above; runs only in the child it starts.
TEST(ReplyUnderMemoryLimit, EveryLargeReplyEndsInItsOutcome) {
    const char* service = std::getenv("VELKORA_LIMITED_SERVICE");
    if (service == nullptr) GTEST_SKIP() << "runs in the child process of the address-space limit test";
    TempDir storage;
    ScopedSettings settings;
    settings.update([&](VelkoraSettings& s) {
        s.caFile = std::getenv("VELKORA_LIMITED_CA");
        s.defaultServer = service;
        s.storageDirectory = storage.str();
        s.reachabilityProbeURL = "https://localhost/";
    });
    runTable([] {
        const long size = vmSizeBytes();
        ASSERT_GT(size, 0);
        const rlimit limit{static_cast<rlim_t>(size) + (64u << 20), static_cast<rlim_t>(size) + (64u << 20)};
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
    });
}

}  // namespace
}  // namespace velkora::testing
