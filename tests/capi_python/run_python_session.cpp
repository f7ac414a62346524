// Runs the Python session (velkora_session.py) against the HTTPS stub services, so that the
// shared library is driven through its C interface from another language over real
// exchanges, then checks what the services received.
//
//     run_python_session PYTHON SCRIPT LIBRARY [SANITIZER_RUNTIME]
//
// SANITIZER_RUNTIME: the sanitizer runtime to preload into the interpreter, which is not built
// with it, when LIBRARY is. AddressSanitizer's leak check is then off for the interpreter alone.
// Exits with the script's status, or 1 when it passed but the services saw something wrong.
#include "support/ChildProcess.hpp"
#include "support/StubServices.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using velkora::testing::StubReply;
using velkora::testing::StubServices;

// The names the script uses.
constexpr const char* kCartId = "cart-python";
constexpr const char* kSku = "sku-python";
constexpr const char* kClientId = "client-python";
constexpr const char* kAccountId = "acct-python";

int failures = 0;

void expect(bool ok, const std::string& what) {
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "services check failed: %s\n", what.c_str());
    }
}

/// The environment of the interpreter: ours, with the sanitizer runtime preloaded when given.
std::vector<std::string> interpreterEnvironment(const char* sanitizerRuntime) {
    auto variables = velkora::testing::currentEnvironment();
    if (sanitizerRuntime == nullptr) return variables;
    std::string options;
    std::erase_if(variables, [&options](const std::string& text) {
        if (text.rfind("ASAN_OPTIONS=", 0) == 0) options = text.substr(std::strlen("ASAN_OPTIONS="));
        return text.rfind("LD_PRELOAD=", 0) == 0 || text.rfind("ASAN_OPTIONS=", 0) == 0;
    });
    variables.push_back(std::string("LD_PRELOAD=") + sanitizerRuntime);
    // The interpreter keeps its own objects until the end, which a leak check would report.
    variables.push_back("ASAN_OPTIONS=" + options + (options.empty() ? "" : ":") + "detect_leaks=0");
    return variables;
}

std::vector<json> bodies(const StubServices& services, const std::string& path) {
    std::vector<json> found;
    for (const auto& request : services.requests(path)) found.push_back(json::parse(request.body, nullptr, false));
    return found;
}

/// The session's requests: one configuration, a connect before each call, the page view and
/// the added item on the track service, one incentive request; all for the script's cart,
/// client and account.
void checkRequests(const StubServices& services) {
    const auto configs = bodies(services, "/velkora/v1/config");
    expect(configs.size() == 1 && configs[0].value("accountId", "") == kAccountId,
           "configuration requests: " + json(configs).dump());

    const auto connects = bodies(services, "/connectV1");
    expect(connects.size() == 3, "connect requests: " + std::to_string(connects.size()));
    for (const auto& body : connects) {
        const json cart = body.value("cart", json::object());
        const json audience = body.value("audience", json::object());
        expect(cart.value("cartId", "") == kCartId && audience.value("userId", "") == kClientId &&
                   audience.value("trafficSources", json()) == json::array({"web"}),
               "a connect request: " + body.dump());
    }

    const auto tracks = bodies(services, "/reporting/put/v3");
    expect(tracks.size() == 2, "track requests: " + json(tracks).dump());
    if (tracks.size() == 2) {
        expect(tracks[0].value("event_type", "") == "PageView" && tracks[0].value("page_type", "") == "productPage" &&
                   tracks[0].value("referrer", "") == "https://example.com/",
               "the page view: " + tracks[0].dump());
        expect(tracks[1].value("event_type", "") == "ItemAdded" && tracks[1].value("sku", "") == kSku,
               "the added item: " + tracks[1].dump());
        for (const auto& body : tracks) {
            expect(body.value("cart_id", "") == kCartId, "a track request's cart: " + body.dump());
        }
    }

    const auto incentives = bodies(services, "/getIncentiveV1");
    expect(incentives.size() == 1, "incentive requests: " + json(incentives).dump());
    for (const auto& body : incentives) {
        expect(body.value("cart", json::object()).value("cartId", "") == kCartId &&
                   body.value("engagementId", "") == "eng-py",
               "the incentive request: " + body.dump());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s PYTHON SCRIPT LIBRARY [SANITIZER_RUNTIME]\n", argv[0]);
        return 2;
    }
    StubServices services;
    services.reply("/velkora/v1/config", StubReply::json(200, R"({"trackSessionPercent":0})"));
    services.reply("/connectV1", StubReply::json(200, R"([{"engagement": {"id": "eng-py", "operationId": "op-1"},
        "variant": {"name": "B", "isControl": false, "isEngagementVisible": true},
        "operation": {"id": "op-1", "name": "Spring"}}])"));
    services.reply("/reporting/put/v3", StubReply::json(200, R"({"status":1})"));
    services.reply("/velkora/v1/collect", StubReply::json(200, "{}"));
    // Only a next tier: a tier reached would send one more track request, after the report.
    const json tier = {{"isFirstTier", true}, {"isLastTier", false}, {"index", 3},     {"threshold", 50},
                       {"previousThreshold", 0}, {"maxValue", 10},   {"minValue", 1}, {"id", "tier-py"},
                       {"discountResult", {{"value", 20}, {"type", 1}}}};
    services.reply("/getIncentiveV1",
                   StubReply::json(200, json{{"nextTier", tier}, {"expirationDate", 1800000000000LL},
                                             {"incentiveId", 77}}
                                            .dump()));

    const int result = velkora::testing::runProgram({argv[1], argv[2], argv[3], services.hostPort(), StubServices::caFile()},
                                                    interpreterEnvironment(argc == 5 ? argv[4] : nullptr));
    services.stop();
    if (result != 0) return result;  // the script's own messages say what failed
    checkRequests(services);
    return failures == 0 ? 0 : 1;
}
