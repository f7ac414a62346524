#pragma once

// What the sweeps' drivers share: the calls a sweep app lists, and the services' replies.
#include "support/StubServices.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velkora::testing {

/// The calls that `app --list` names, one per line.
inline std::vector<std::string> listedCalls(const std::string& app) {
    std::vector<std::string> names;
    std::unique_ptr<FILE, int (*)(FILE*)> list(popen((app + " --list").c_str(), "r"), pclose);
    char line[256];
    while (list && std::fgets(line, sizeof line, list.get()) != nullptr) {
        std::string name(line);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

/// How many children a sweep runs at once.
inline unsigned sweepRunners() { return std::max(2u, std::thread::hardware_concurrency()); }

/// Every service answers as on a good day: the calls the sweeps make succeed when nothing fails.
inline void answerAsOnAGoodDay(StubServices& services) {
    services.reply("/velkora/v1/config", StubReply::json(200, R"({"trackSessionPercent": 100})"));
    services.reply("/connectV1", StubReply::json(200, R"([{"engagement": {"id": "eng-7", "operationId": "op-1"},
        "variant": {"name": "B", "isControl": false, "isEngagementVisible": true},
        "operation": {"id": "op-1", "name": "Spring"}}])"));
    services.reply("/getIncentiveV1", StubReply::json(200, R"({"expirationDate": 1700000000000, "incentiveId": 42})"));
    services.reply("/reporting/put/v3", StubReply::json(200, R"({"status": 1})"));
    services.reply("/velkora/v1/collect", StubReply::json(200, "{}"));
}

}  // namespace velkora::testing
