// The HTTPS stub services in a process of their own, so a benchmark measures its own process
// only (memory, CPU time, instructions under callgrind) and the server never shares it.
//
// Prints "ready PORT CA_FILE" and then answers commands, one a line, on stdin:
//   stall-connect | answer-connect     /connectV1 stalls from now on, or answers again
//   count                              "count N": requests received so far
//   wait PATH N                        "waited 1" once N requests to PATH arrived (0 after 60 s)
//   requests FROM                      "requests K" then per request from index FROM:
//                                      "REMOTE_PORT PATH ARRIVAL_NS BODY_BYTES\n" followed by
//                                      the body; ARRIVAL_NS on the steady clock, which every
//                                      process of the machine shares
// End of input stops the services.

#include "support/StubServices.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using velkora::testing::StubReply;
using velkora::testing::StubServices;

constexpr const char* kConnectReply =
    R"([{"engagement": {"id": "eng-7", "operationId": "op-1"}, "variant": {"name": "B", "isControl": false,)"
    R"( "isEngagementVisible": true}, "operation": {"id": "op-1", "name": "Spring"}}])";
constexpr const char* kIncentiveReply =
    R"({"currentTier": {"isFirstTier": true, "isLastTier": false, "index": 2, "threshold": 50,)"
    R"( "previousThreshold": 0, "maxValue": 10, "minValue": 1, "id": "tier-2",)"
    R"( "discountResult": {"value": 15, "type": 1}}, "expirationDate": 1700000000000, "incentiveId": 42})";

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    StubServices services;
    std::atomic<bool> stallConnect{false};
    std::mutex mutex;
    std::vector<std::int64_t> arrivals;  // in the order of the services' request log
    // Each answer notes its request's arrival; the log and the notes are in step, since the
    // services log a request just before they ask for its answer and requests come one a
    // connection at a time.
    auto scripted = [&](StubReply reply, bool isConnect) {
        return [&, reply = std::move(reply), isConnect](const velkora::testing::StubRequest&) {
            {
                std::lock_guard lock(mutex);
                arrivals.push_back(now());
            }
            return isConnect && stallConnect ? StubReply::stall() : reply;
        };
    };
    // Sampling 0 %: no device statistics, so every call sends exactly its own requests.
    services.replyWith("/velkora/v1/config", scripted(StubReply::json(200, R"({"trackSessionPercent":0})"), false));
    services.replyWith("/connectV1", scripted(StubReply::json(200, kConnectReply), true));
    services.replyWith("/reporting/put/v3", scripted(StubReply::json(200, "{}"), false));
    services.replyWith("/getIncentiveV1", scripted(StubReply::json(200, kIncentiveReply), false));

    std::cout << "ready " << services.port() << ' ' << StubServices::caFile() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "stall-connect" || command == "answer-connect") {
            stallConnect = command == "stall-connect";
            std::cout << "ok" << std::endl;
        } else if (command == "count") {
            std::cout << "count " << services.requests().size() << std::endl;
        } else if (command == "wait") {
            std::string path;
            std::size_t count = 0;
            words >> path >> count;
            std::cout << "waited " << (services.waitForRequests(path, count, std::chrono::seconds(60)) ? 1 : 0)
                      << std::endl;
        } else if (command == "requests") {
            std::size_t from = 0;
            words >> from;
            const auto all = services.requests();
            std::vector<std::int64_t> times;
            {
                std::lock_guard lock(mutex);
                times = arrivals;
            }
            std::cout << "requests " << (all.size() > from ? all.size() - from : 0) << '\n';
            for (std::size_t i = from; i < all.size(); ++i) {
                std::cout << all[i].remotePort << ' ' << all[i].path << ' ' << (i < times.size() ? times[i] : 0) << ' '
                          << all[i].body.size() << '\n'
                          << all[i].body;
            }
            std::cout.flush();
        } else {
            std::cout << "unknown" << std::endl;
        }
    }
    services.stop();
    return 0;
}
