// Every domain a delegate can receive is named in the public headers, for C and for C++: each
// name must be the one on an error the manager really reports, so an app that compares with
// the names is never told something else.
#include "manager/calls/StubbedManagerTest.hpp"

#include "model/VelkoraConfigurationsAccess.hpp"
#include "platform/dispatch/ForkSafety.hpp"
#include "support/ChildProcess.hpp"

#include <velkora/NSError.hpp>
#include <velkora/velkora.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>

using namespace velkora;
using namespace nettest;
using velkora::testing::StubReply;

namespace {

constexpr const char* kEngaged = R"([{"engagement": {"id": "e", "operationId": "o"},
    "variant": {"name": "B", "isControl": false, "isEngagementVisible": true}}])";
constexpr const char* kControlGroup = R"([{"engagement": {"id": "e", "operationId": "o"},
    "variant": {"name": "A", "isControl": true, "isEngagementVisible": false}}])";

class FirstError : public VelkoraDelegate {
public:
    void trackResult(std::shared_ptr<const VelkoraTrackResponse>, std::optional<NSError> and_) override { add(and_); }
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse>, std::optional<NSError> and_) override {
        add(and_);
    }
    /// The first report's error; none when it was a success or nothing came within 20 s.
    std::optional<NSError> wait() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 20s, [&] { return reported_; });
        return first_;
    }

private:
    void add(const std::optional<NSError>& error) {
        std::lock_guard lock(mutex_);
        if (reported_) return;
        reported_ = true;
        first_ = error;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reported_ = false;
    std::optional<NSError> first_;
};

VelkoraCart cart(double total = 60.0) { return VelkoraCart("cart-1", {}, total, 60.0, 1); }

class ErrorDomains : public StubbedManagerTest {
protected:
    void replyWell() {
        services_.reply("/velkora/v1/config", StubReply::json(200, R"({"trackSessionPercent":0})"));
        services_.reply("/connectV1", StubReply::json(200, kEngaged));
        services_.reply("/getIncentiveV1",
                        StubReply::json(200, R"({"expirationDate": 1700000000000, "incentiveId": 1})"));
        services_.reply("/reporting/put/v3", StubReply::json(200, "{}"));
    }

    /// The error of the first report of `call` on a manager configured with `trafficSources`.
    std::optional<NSError> firstError(const std::function<void(VelkoraManager&)>& call,
                                      std::optional<std::vector<std::string>> trafficSources =
                                          std::vector<std::string>{"web"},
                                      std::shared_ptr<platform::Session> session = nullptr) {
        auto made = makeManager({.session = std::move(session)});
        auto delegate = std::make_shared<FirstError>();
        made->configure(VelkoraConfigurationsAccess::make("1111", "client-a", std::nullopt, "visitor-a", false,
                                                          std::nullopt, std::move(trafficSources), nullptr),
                        delegate);
        call(*made);
        return delegate->wait();
    }

    static void getIncentive(VelkoraManager& manager, const VelkoraCart& with = cart(),
                             VelkoraPageType page = VelkoraPageType::cartPage) {
        manager.getIncentive(with, page, function_text::getIncentive);
    }
};

/// Runs `call` in a child made by fork() and returns the domain and code of the error it
/// reported there, as "domain code"; a text saying what went wrong otherwise.
std::string reportedInForkedChild(const std::function<std::optional<NSError>()>& call) {
    const auto outcome = velkora::testing::runForkedWithin(
        [&](int pipe) {
            const auto error = call();
            const std::string said =
                error ? error->domain() + " " + std::to_string(error->code()) : "no error reported";
            (void)!::write(pipe, said.data(), said.size());
            return 0;
        },
        20s);
    return outcome.succeeded() ? outcome.said : "the child: " + outcome.describe();
}

/// The domains a public header names, by name, as its text spells them: `pattern` finds a
/// name and its value. Empty when the header cannot be read.
std::map<std::string, std::string> domainsNamedIn(const std::string& header, const std::regex& pattern) {
    std::ifstream file(std::string(VELKORA_PUBLIC_HEADERS) + "/" + header);
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    std::map<std::string, std::string> named;
    for (std::sregex_iterator at(all.begin(), all.end(), pattern), end; at != end; ++at) {
        named[(*at)[1]] = (*at)[2];
    }
    return named;
}

struct DomainCase {
    const char* name;
    const char* cDomain;
    const char* cppDomain;
    std::int64_t cCode;
    std::int64_t cppCode;
    /// Makes the library report the error; the settings it changes are restored after it.
    std::function<std::optional<NSError>(velkora::testing::ScopedSettings&)> report;
};

}  // namespace

TEST_F(ErrorDomains, EachPublicNameIsTheDomainAndCodeOfAnErrorTheLibraryReports) {
    using Settings = velkora::testing::ScopedSettings;
    const auto incentive = [](VelkoraManager& m) { getIncentive(m); };
    const std::vector<DomainCase> cases = {
        {"not configured", VELKORA_ERROR_DOMAIN, VelkoraErrorDomain, VELKORA_ERROR_NOT_CONFIGURED,
         VelkoraErrorNotConfigured, [&](Settings&) { return firstError(incentive, std::nullopt); }},
        {"page kind without a case", VELKORA_ERROR_DOMAIN, VelkoraErrorDomain, VELKORA_ERROR_UNKNOWN,
         VelkoraErrorUnknown,
         [&](Settings&) {
             return firstError([](VelkoraManager& m) { getIncentive(m, cart(), static_cast<VelkoraPageType>(3)); });
         }},
        {"shopper in the control group", VELKORA_ERRORS_DOMAIN, VelkoraErrorsDomain, VELKORA_ERRORS_CONTROL_USER,
         VelkoraErrorsControlUser,
         [&](Settings&) {
             services_.reply("/connectV1", StubReply::json(200, kControlGroup));
             return firstError(incentive);
         }},
        {"reply that cannot be decoded", VELKORA_ERRORS_DOMAIN, VelkoraErrorsDomain, VELKORA_ERRORS_PARSE_FAILURE,
         VelkoraErrorsParseFailure,
         [&](Settings&) {
             services_.reply("/getIncentiveV1", StubReply::json(200, R"({"expirationDate": "soon")"));
             return firstError(incentive);
         }},
        {"probe URL without a host", VELKORA_ERRORS_DOMAIN, VelkoraErrorsDomain, VELKORA_ERRORS_CONNECTION,
         VelkoraErrorsConnection,
         [&](Settings& settings) {
             settings.update([](VelkoraSettings& s) { s.reachabilityProbeURL = "file:///no-network"; });
             return firstError([](VelkoraManager& m) {
                 m.trackCopyCoupon(VelkoraPageType::cartPage, cart(), "C1", function_text::trackCopyCoupon);
             });
         }},
        {"reply cut short", VELKORA_URL_ERROR_DOMAIN, NSURLErrorDomain, VELKORA_URL_ERROR_NETWORK_CONNECTION_LOST,
         NSURLErrorNetworkConnectionLost,
         [&](Settings&) {
             services_.reply("/getIncentiveV1", StubReply::truncated(200, R"({"incentiveId": 1, "x": "yyyy"})", 5));
             return firstError(incentive);
         }},
        {"refused request", VELKORA_HTTP_STATUS_ERROR_DOMAIN, VelkoraHTTPStatusErrorDomain, 503, 503,
         [&](Settings&) {
             services_.reply("/reporting/put/v3", StubReply::json(503, R"({"error": "busy"})"));
             return firstError([](VelkoraManager& m) {
                 m.trackClearCart(VelkoraPageType::cartPage, cart(), std::nullopt, function_text::trackClearCart);
             });
         }},
        {"amount that cannot be sent", VELKORA_OPERATION_ERROR_DOMAIN, VelkoraOperationErrorDomain,
         VELKORA_OPERATION_ERROR_REQUIREMENT_NOT_SATISFIED, VelkoraOperationErrorRequirementNotSatisfied,
         [&](Settings&) {
             return firstError(
                 [](VelkoraManager& m) { getIncentive(m, cart(std::numeric_limits<double>::quiet_NaN())); });
         }},
        {"line break in the app's bundle information", VELKORA_HTTP_CLIENT_ERROR_DOMAIN, VelkoraHTTPClientErrorDomain,
         VELKORA_HTTP_CLIENT_ERROR_INVALID_HEADER_FIELD, VelkoraHTTPClientErrorInvalidHeaderField,
         [&](Settings& settings) {
             // It would go into the User-Agent field, which a session takes from the settings
             // when it is made.
             settings.update([](VelkoraSettings& s) { s.mainBundle.executableName = "Shop\r\nX-Admin: yes"; });
             return firstError(incentive, std::vector<std::string>{"web"}, std::make_shared<platform::Session>());
         }},
        {"forked child", VELKORA_FORKED_CHILD_ERROR_DOMAIN, VelkoraForkedChildErrorDomain, VELKORA_ERROR_FORKED_CHILD,
         VelkoraForkedChildErrorCode,
         [&](Settings&) -> std::optional<NSError> {
             // The facade marks the process the library runs in at its first call; no facade
             // stands in front of this manager, so the test does.
             platform::markLibraryProcess();
             auto made = makeManager();
             auto delegate = std::make_shared<FirstError>();
             made->setDelegate(delegate);
             const std::string said = reportedInForkedChild([&] {
                 getIncentive(*made);
                 return delegate->wait();
             });
             const auto space = said.rfind(' ');
             std::int64_t code = 0;
             if (space == std::string::npos ||
                 std::from_chars(said.data() + space + 1, said.data() + said.size(), code).ec != std::errc()) {
                 ADD_FAILURE() << "the child said: " << said;
                 return std::nullopt;
             }
             return NSError(said.substr(0, space), code);
         }},
    };

    std::set<std::string> domains;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replyWell();
        Settings settings;
        // The C and C++ names agree, and both are what the library reports.
        EXPECT_EQ(std::string_view(c.cDomain), c.cppDomain);
        EXPECT_EQ(c.cCode, c.cppCode);
        const auto error = c.report(settings);
        ASSERT_TRUE(error.has_value()) << "no error was reported";
        EXPECT_EQ(error->domain(), c.cppDomain);
        EXPECT_EQ(error->code(), c.cppCode);
        domains.insert(c.cppDomain);
    }

    // Read from the headers themselves, so that a domain added to either without a case here
    // fails this test.
    const auto cppNamed = domainsNamedIn(
        "NSError.hpp", std::regex(R"re(constexpr\s+const\s+char\s*\*\s*(\w+Domain)\s*=\s*"([^"]*)")re"));
    const auto cNamed = domainsNamedIn("velkora.h", std::regex(R"re(#\s*define\s+(VELKORA_\w*_DOMAIN)\s+"([^"]*)")re"));
    ASSERT_FALSE(cppNamed.empty()) << "no domain found in NSError.hpp";
    ASSERT_FALSE(cNamed.empty()) << "no domain found in velkora.h";
    for (const auto* named : {&cppNamed, &cNamed}) {
        for (const auto& [name, domain] : *named) {
            EXPECT_TRUE(domains.count(domain)) << "a domain of the public headers has no case: " << name << " \""
                                               << domain << "\"";
        }
    }
    const auto names = [](const std::map<std::string, std::string>& named, const std::string& domain) {
        return std::any_of(named.begin(), named.end(), [&](const auto& entry) { return entry.second == domain; });
    };
    for (const auto& domain : domains) {
        EXPECT_TRUE(names(cppNamed, domain)) << "NSError.hpp does not name " << domain;
        EXPECT_TRUE(names(cNamed, domain)) << "velkora.h does not name " << domain;
    }
}
