#pragma once

// Faults of the services and of the network, one exchange at a time, through the facade's
// shared manager. Each case runs against fresh stub services: a good call first (so the
// faulted request goes over a kept-alive connection, where a transport may be tempted to send
// it again), then the faulted call, then a good call again. The reports, the requests the
// services received and the remote configuration in force are checked for each.

#include "E2ESupport.hpp"

#include "support/ScopedSettings.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace e2e::faults {

using velkora::testing::StubCertificate;
using velkora::testing::StubRequest;

// MARK: What comes back

/// An error as the delegate receives it.
struct ErrorPin {
    std::string domain;
    long code = 0;
};
/// The outcome of one exchange: an error, or none for a reply.
using Outcome = std::optional<ErrorPin>;

inline Outcome urlError(long code) { return ErrorPin{"NSURLErrorDomain", code}; }
inline Outcome httpStatus(long status) { return ErrorPin{"Velkora.HTTPStatusError", status}; }
inline Outcome libraryError(long position) { return ErrorPin{"Velkora.VelkoraErrors", position}; }
inline const Outcome kReply = std::nullopt;

/// One delegate report the case expects.
struct Expected {
    bool isTrack;
    Outcome outcome;
};

inline std::string describe(bool isTrack, const Outcome& outcome) {
    std::string text = isTrack ? "track: " : "incentive: ";
    return outcome ? text + "error " + outcome->domain + " " + std::to_string(outcome->code) : text + "reply";
}

inline std::string describe(const Report& report) {
    const bool reply = report.isTrack ? report.track != nullptr : report.incentive != nullptr;
    if (reply == report.error.has_value()) {
        return std::string(report.isTrack ? "track: " : "incentive: ") + (reply ? "reply and error" : "neither");
    }
    return describe(report.isTrack, report.error ? Outcome(ErrorPin{report.error->domain(), static_cast<long>(report.error->code())})
                                                 : kReply);
}

// MARK: Faults

/// Where a fault is made.
enum class FaultSite {
    reply,             ///< the services' reply to the exchange's path
    refusedHost,       ///< the exchange's host is a loopback port nothing listens on
    untrustedHost,     ///< the exchange's host presents a certificate of an unknown authority
    unresolvableProbe  ///< the reachability probe URL names a host that does not resolve
};

struct Fault {
    const char* name;
    FaultSite site;
    /// The faulted reply, made from the good reply body of the path (site `reply` only).
    std::function<StubReply(const std::string& path, const std::string& goodBody)> reply;
    /// Outcome of a service exchange, whose reply is decoded (configuration, connect, incentive).
    Outcome decoded;
    /// Outcome of a send, whose reply body is not read (track).
    Outcome sent;
    /// Takes until the request time limit runs out.
    bool stalls = false;
    /// Closes the connection the request came over without an answer.
    bool closesConnection = false;
    /// Takes long to move and decode where code is slowed down (a thread-sanitizer build on a
    /// busy machine needs tens of seconds for megabytes): waited for longer, and the request
    /// time limit, which these cases do not test, is as long.
    bool large = false;
};

/// A reply of valid JSON whose members have the wrong kinds, per path.
inline std::string wrongKinds(const std::string& path) {
    if (path == kConfigPath) return R"({"trackSessionPercent": "all", "baseUrl": 7})";
    if (path == kConnectPath) {
        return R"([{"engagement": {"id": 7, "operationId": true},
                   "variant": {"name": 1, "isControl": "no", "isEngagementVisible": 1}}])";
    }
    if (path == kIncentivePath) return R"({"expirationDate": "soon", "incentiveId": "x", "currentTier": [1]})";
    return R"([{"accepted": "yes"}])";
}

/// The good reply with a member of `mebibytes` MiB that no decoder reads, in its first object.
inline std::string padded(const std::string& goodBody, unsigned mebibytes) {
    std::string body = goodBody;
    const auto open = body.find('{');
    const auto next = body.find_first_not_of(" \n\t", open + 1);
    const bool empty = next != std::string::npos && body[next] == '}';
    body.insert(open + 1, "\"padding\":\"" + std::string(mebibytes << 20, 'x') + (empty ? "\"" : "\","));
    return body;
}

inline const std::vector<Fault>& allFaults() {
    static const std::vector<Fault> faults = [] {
        const Outcome connectionLost = urlError(-1005);
        std::vector<Fault> list = {
            {"Status500", FaultSite::reply,
             [](const std::string&, const std::string&) { return StubReply::json(500, R"({"error": "busy"})"); },
             httpStatus(500), httpStatus(500)},
            {"Status404", FaultSite::reply, [](const std::string&, const std::string&) { return StubReply::empty(404); },
             httpStatus(404), httpStatus(404)},
            {"EmptyBody", FaultSite::reply, [](const std::string&, const std::string&) { return StubReply::empty(200); },
             libraryError(3), kReply},
            {"MalformedJSON", FaultSite::reply,
             [](const std::string&, const std::string& good) {
                 return StubReply::json(200, good.substr(0, good.size() - 1) + R"(, "broken)");
             },
             libraryError(3), kReply},
            {"WrongMemberKinds", FaultSite::reply,
             [](const std::string& path, const std::string&) { return StubReply::json(200, wrongKinds(path)); },
             libraryError(3), kReply},
            {"TruncatedBody", FaultSite::reply,
             [](const std::string&, const std::string& good) {
                 return StubReply::truncated(200, good, std::max<std::size_t>(1, good.size() / 2));
             },
             connectionLost, connectionLost},
            // A large reply within the size limit is read whole and decoded like any other.
            {"TwoMegabyteBody", FaultSite::reply,
             [](const std::string&, const std::string& good) { return StubReply::json(200, padded(good, 2)); },
             kReply, kReply, false, false, true},
            // One over the limit (4 MiB by default) is refused as it arrives, sent or decoded.
            {"TwentyMegabyteBody", FaultSite::reply,
             [](const std::string&, const std::string& good) { return StubReply::json(200, padded(good, 20)); },
             urlError(-1103), urlError(-1103), false, false, true},
            {"StallPastTimeLimit", FaultSite::reply, [](const std::string&, const std::string&) { return StubReply::stall(); },
             urlError(-1001), urlError(-1001), true},
            {"ResetConnection", FaultSite::reply, [](const std::string&, const std::string&) { return StubReply::reset(); },
             connectionLost, connectionLost, false, true},
            {"DroppedConnection", FaultSite::reply, [](const std::string&, const std::string&) { return StubReply::drop(); },
             connectionLost, connectionLost, false, true},
            {"RefusedConnection", FaultSite::refusedHost, nullptr, urlError(-1004), urlError(-1004)},
            {"UntrustedCertificate", FaultSite::untrustedHost, nullptr, urlError(-1202), urlError(-1202)},
            // Every request is held back with `connection`, before anything is sent.
            {"UnresolvableProbeHost", FaultSite::unresolvableProbe, nullptr, libraryError(4), libraryError(4)},
        };
        return list;
    }();
    return faults;
}

/// No fault at all: what the good calls before and after a fault must give.
inline const Fault& noFault() {
    static const Fault none{"None", FaultSite::reply, nullptr, kReply, kReply};
    return none;
}

// MARK: Exchanges

/// The setting that names the host an exchange is sent to.
enum class HostSlot { defaultServer, trackingServer, tolvermark };

inline void pointHost(HostSlot slot, const std::string& hostPort) {
    auto settings = velkora::VelkoraSettings::current();
    switch (slot) {
        case HostSlot::defaultServer: settings.defaultServer = hostPort; break;
        case HostSlot::trackingServer: settings.defaultTrackingServer = hostPort; break;
        case HostSlot::tolvermark: settings.tolvermark = hostPort; break;
    }
    velkora::VelkoraSettings::set(settings);
}

inline void setTimeLimit(double seconds) {
    auto settings = velkora::VelkoraSettings::current();
    settings.requestTimeLimitSeconds = seconds;
    velkora::VelkoraSettings::set(settings);
}

/// The delegate of the whole process.
inline const std::shared_ptr<Recorder>& recorder() {
    static const auto* shared = new std::shared_ptr<Recorder>(std::make_shared<Recorder>());
    return *shared;
}

inline const velkora::VelkoraCart& cart() {
    static const velkora::VelkoraCart shared("cart-f", {product("a", 19.99, 24.5, 2), product("b", 5.0, 5.0, 1)}, 44.98,
                                             54.0, 3);
    return shared;
}

/// The index of the next incentive reply's current tier: always higher than the last one, so
/// each reply with a tier is a rise.
inline int nextTier() {
    static int next = 0;
    return next++;
}

struct Exchange {
    const char* name;
    /// The path of the faulted exchange and the setting that names its host.
    const char* path;
    HostSlot host;
    /// Requests the call sends to `path` when it gets that far.
    std::size_t attempts;
    /// Replies, beyond the good ones, that make the call reach the exchange.
    std::function<void(StubServices&)> prepare;
    std::function<void()> call;
    /// The reports the call ends in, given the fault.
    std::function<std::vector<Expected>(const Fault&)> expected;
    /// The exchange is the remote-configuration fetch: a decoded reply changes the one in force.
    bool fetchesConfiguration = false;
    /// A path to which the call itself sends the same request twice.
    const char* connectsTwice = nullptr;
};

inline bool held(const Fault& fault) { return fault.site == FaultSite::unresolvableProbe; }

inline const Exchange& configurationExchange() {
    static const Exchange exchange{
        "Configuration", kConfigPath, HostSlot::tolvermark, 1, nullptr,
        [] { velkora::VelkoraSDK::configure(configuredConfiguration(), recorder()); },
        [](const Fault&) { return std::vector<Expected>{}; },  // never reported
        true};
    return exchange;
}

inline const Exchange& connectForIncentiveExchange() {
    static const Exchange exchange{
        "ConnectForIncentive", kConnectPath, HostSlot::defaultServer, 1, nullptr,
        [] { velkora::VelkoraSDK::getIncentive(cart(), velkora::VelkoraPageType::cartPage); },
        [](const Fault& fault) { return std::vector<Expected>{{false, fault.decoded}}; }};
    return exchange;
}

inline const Exchange& connectForTrackExchange() {
    // The send goes out whatever the connect exchange gave, and its reply is what is reported.
    static const Exchange exchange{
        "ConnectForTrack", kConnectPath, HostSlot::defaultServer, 1, nullptr,
        [] { velkora::VelkoraSDK::trackCopyCoupon(velkora::VelkoraPageType::cartPage, cart(), "C1"); },
        [](const Fault& fault) { return std::vector<Expected>{{true, held(fault) ? fault.sent : kReply}}; }};
    return exchange;
}

inline const Exchange& incentiveExchange() {
    // The connect exchange goes to the same host, so a host fault stops the call there.
    static const Exchange exchange{
        "Incentive", kIncentivePath, HostSlot::defaultServer, 1, nullptr,
        [] { velkora::VelkoraSDK::getIncentive(cart(), velkora::VelkoraPageType::cartPage); },
        [](const Fault& fault) { return std::vector<Expected>{{false, fault.decoded}}; }};
    return exchange;
}

inline const Exchange& trackExchange() {
    static const Exchange exchange{
        "Track", kTrackPath, HostSlot::trackingServer, 1, nullptr,
        [] { velkora::VelkoraSDK::trackCopyCoupon(velkora::VelkoraPageType::cartPage, cart(), "C1"); },
        [](const Fault& fault) { return std::vector<Expected>{{true, fault.sent}}; }};
    return exchange;
}

inline const Exchange& purchaseExchange() {
    // Two order lines and the order, sent at once: three sends, one report.
    static const Exchange exchange{
        "Purchase", kTrackPath, HostSlot::trackingServer, 3, nullptr,
        [] {
            velkora::VelkoraSDK::trackCompletedPurchase(velkora::VelkoraPageType::confirmationPage, cart(), "order-f",
                                                        "C1", std::vector<std::string>{"C1"}, 0, false);
        },
        [](const Fault& fault) { return std::vector<Expected>{{true, fault.sent}}; }};
    return exchange;
}

inline const Exchange& tierReachedExchange() {
    // A successful tier-reached send is never reported; a failed one reports its error.
    static const Exchange exchange{
        "TierReached", kTrackPath, HostSlot::trackingServer, 1,
        [](StubServices& services) { services.reply(kIncentivePath, StubReply::json(200, incentiveReply(nextTier()))); },
        [] { velkora::VelkoraSDK::getIncentive(cart(), velkora::VelkoraPageType::cartPage); },
        [](const Fault& fault) {
            if (held(fault)) return std::vector<Expected>{{false, fault.decoded}};  // no reply, no rise
            std::vector<Expected> reports{{false, kReply}};
            if (fault.sent) reports.push_back({true, fault.sent});
            return reports;
        },
        false,
        kConnectPath};  // the incentive call's connect and the tier-reached send's are alike
    return exchange;
}

inline const Exchange& collectExchange() {
    // A page view of a sampled session: its statistics upload is never reported.
    // The page view's own exchanges go to the services under another name ("localhost"), so
    // they never hold the connection to "127.0.0.1" that the upload finds kept alive.
    static const Exchange exchange{
        "DeviceStatistics", kCollectPath, HostSlot::tolvermark, 1,
        [](StubServices& services) {
            const std::string otherName = "localhost:" + std::to_string(services.port());
            pointHost(HostSlot::defaultServer, otherName);
            pointHost(HostSlot::trackingServer, otherName);
        },
        [] {
            velkora::VelkoraSDK::trackPageView(velkora::VelkoraPageType::homePage, cart(), std::nullopt, std::nullopt,
                                               std::nullopt, false);
        },
        [](const Fault& fault) { return std::vector<Expected>{{true, held(fault) ? fault.sent : kReply}}; }};
    return exchange;
}

// MARK: The case

/// The good reply body of each path; configurations sample every session.
inline std::string goodBody(const std::string& path) {
    if (path == kConfigPath) return R"({"trackSessionPercent":100})";
    if (path == kConnectPath) return kEngagedConnect;
    if (path == kIncentivePath) return incentiveReply(std::nullopt);  // no tier: no tier-reached sends
    return "{}";
}

inline void replyWell(StubServices& services) {
    for (const char* path : {kConfigPath, kConnectPath, kIncentivePath, kTrackPath, kCollectPath}) {
        services.reply(path, StubReply::json(200, goodBody(path)));
    }
}

/// A loopback port that refuses connections: bound, never listening, held for the case.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot bind a loopback port";
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

/// Configures the shared manager once per process, sampling every session, and sends the
/// first sampled page view so its one-off "AppStarted" upload is behind every case.
inline void prepareProcess() {
    static const bool prepared = [] {
        auto& environment = Environment::shared();
        replyWell(environment.services());
        environment.configure(configuredConfiguration(), recorder(), 100);
        collectExchange().call();
        EXPECT_TRUE(recorder()->waitFor(1));
        // Beside the heaviest suites under ThreadSanitizer the two uploads can take long.
        EXPECT_TRUE(environment.services().waitForRequests(kCollectPath, 2, std::chrono::seconds(60)));
        Environment::drain();
        recorder()->take();
        return true;
    }();
    (void)prepared;
}

/// The requests received since `mark`.
inline std::vector<StubRequest> since(const StubServices& services, std::size_t mark) {
    auto all = services.requests();
    return std::vector<StubRequest>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
}

inline std::size_t countOf(const std::vector<StubRequest>& requests, const std::string& path) {
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [&](const StubRequest& r) { return r.path == path; }));
}

/// How long a call of the case may take.
inline std::chrono::seconds patience(const Fault& fault) { return std::chrono::seconds(fault.large ? 180 : 20); }

/// Makes the call and checks that it ends in exactly the expected reports.
inline void callAndCheckReports(const Exchange& exchange, const Fault& fault) {
    const auto expected = exchange.expected(fault);
    exchange.call();
    if (!expected.empty()) {
        EXPECT_TRUE(recorder()->waitFor(expected.size(), patience(fault)))
            << recorder()->count() << " of " << expected.size() << " reports";
    }
    Environment::drain(patience(fault));  // every operation of the call, silent ones included, has finished
    std::vector<std::string> got;
    for (const auto& report : recorder()->takeOnceQuiet(expected.size())) got.push_back(describe(report));
    std::vector<std::string> want;
    for (const auto& report : expected) want.push_back(describe(report.isTrack, report.outcome));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

/// True when a request to `path` received at `mark` or later came over a connection that had
/// carried an earlier request.
inline bool overKeptAliveConnection(const std::vector<StubRequest>& requests, std::size_t mark,
                                    const std::string& path) {
    std::set<int> used;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (i >= mark && requests[i].path == path && used.count(requests[i].remotePort) > 0) return true;
        used.insert(requests[i].remotePort);
    }
    return false;
}

/// No request reached the services twice: every (path, body) of the call is new, except where
/// the call itself makes the same request twice.
inline void expectNoRequestTwice(const Exchange& exchange, const std::vector<StubRequest>& requests) {
    std::map<std::pair<std::string, std::string>, std::size_t> seen;
    for (const auto& request : requests) {
        const std::size_t allowed =
            exchange.connectsTwice != nullptr && request.path == exchange.connectsTwice ? 2 : 1;
        const std::size_t times = ++seen[std::make_pair(request.path, request.body)];
        EXPECT_LE(times, allowed)
            << request.method << " " << request.path << " was received again: " << request.body.substr(0, 200);
    }
}

/// One case: a good call, the faulted call, a good call again, each checked.
inline void runCase(const Exchange& exchange, const Fault& fault) {
    prepareProcess();
    velkora::testing::ScopedSettings restore;  // back to the process's services afterwards
    StubServices services;
    replyWell(services);
    services.useForSettings();
    setTimeLimit(20);
    auto& manager = velkora::VelkoraManager::manager();

    // Made first, so that the faulted call follows the good one at once.
    const std::optional<StubReply> faultyReply =
        fault.reply ? std::optional(fault.reply(exchange.path, goodBody(exchange.path))) : std::nullopt;
    {
        // A purchase sends three records at once: several connections are kept alive, so
        // requests made side by side later each find one.
        SCOPED_TRACE("the good call before the fault");
        callAndCheckReports(purchaseExchange(), noFault());
    }
    const std::size_t mark = services.requests().size();

    std::optional<RefusingPort> refusing;
    std::optional<StubServices> untrusted;
    if (exchange.prepare) exchange.prepare(services);
    switch (fault.site) {
        case FaultSite::reply:
            services.reply(exchange.path, *faultyReply);
            break;
        case FaultSite::refusedHost:
            refusing.emplace();
            pointHost(exchange.host, refusing->hostPort());
            break;
        case FaultSite::untrustedHost:
            untrusted.emplace(StubCertificate::untrustedAuthority);
            replyWell(*untrusted);
            pointHost(exchange.host, untrusted->hostPort());
            break;
        case FaultSite::unresolvableProbe: {
            auto settings = velkora::VelkoraSettings::current();
            settings.reachabilityProbeURL = "https://velkora-probe.invalid/";
            velkora::VelkoraSettings::set(settings);
            break;
        }
    }
    if (fault.stalls) setTimeLimit(1);
    if (fault.large) setTimeLimit(static_cast<double>(patience(fault).count()));
    const auto configurationBefore = manager.remoteConfigurations();
    {
        SCOPED_TRACE("the faulted call");
        callAndCheckReports(exchange, fault);
    }

    const auto received = since(services, mark);
    expectNoRequestTwice(exchange, received);
    if (held(fault)) {
        EXPECT_TRUE(received.empty()) << received.size() << " requests went out, the first to " << received.front().path;
    } else if (fault.site == FaultSite::reply) {
        EXPECT_EQ(countOf(received, exchange.path), exchange.attempts);
        if (fault.closesConnection) {
            // Else the case could not show a request sent again on a fresh connection.
            EXPECT_TRUE(overKeptAliveConnection(services.requests(), mark, exchange.path))
                << "the faulted request did not go over a kept-alive connection";
        }
    } else {
        EXPECT_EQ(countOf(received, exchange.path), 0u);
        if (untrusted) EXPECT_TRUE(untrusted->requests().empty());
    }
    if (exchange.fetchesConfiguration) {
        // A decoded reply is applied after its fetch has finished; any other outcome queues nothing.
        const bool replaced = fault.decoded ? manager.remoteConfigurations() != configurationBefore
                                            : Environment::remoteConfigurationReplaced(configurationBefore, patience(fault));
        EXPECT_EQ(replaced, !fault.decoded.has_value()) << "only a decoded reply replaces the remote configuration";
    }

    // The faults are gone: the same call works again.
    replyWell(services);
    services.useForSettings();
    setTimeLimit(20);
    if (exchange.prepare) exchange.prepare(services);
    const std::size_t recoveryMark = services.requests().size();
    const auto configurationAfterFault = manager.remoteConfigurations();
    {
        SCOPED_TRACE("the good call after the fault");
        callAndCheckReports(exchange, noFault());
    }
    const auto recovered = since(services, recoveryMark);
    EXPECT_EQ(countOf(recovered, exchange.path), exchange.attempts);
    expectNoRequestTwice(exchange, recovered);
    if (exchange.fetchesConfiguration) {
        EXPECT_TRUE(Environment::remoteConfigurationReplaced(configurationAfterFault, patience(noFault())))
            << "the good reply was not applied";
    }
}

/// Waits until the services have closed every connection they accepted, as they do with a
/// connection left idle for their keep-alive time; false when `timeout` ran out first.
inline bool waitUntilServicesCloseIdleConnections(const StubServices& services, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (services.openConnectionCount() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

/// Test names: "Exchange_Fault".
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param)->name;
    }
};

inline std::vector<const Fault*> faultParams() {
    std::vector<const Fault*> params;
    for (const auto& fault : allFaults()) params.push_back(&fault);
    return params;
}

}  // namespace e2e::faults
