#pragma once

#include "engagement/VelkoraParseIncentiveOperation.hpp"
#include "network/VelkoraHTTPDataProcedure.hpp"
#include "network/VelkoraURLTaskInformationData.hpp"
#include "network/VelkoraUrls.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/http/Session.hpp"
#include "platform/operations/Operations.hpp"

#include <future>
#include <memory>
#include <optional>

namespace velkora::testing {

/// How one incentive exchange ended.
struct IncentiveExchange {
    std::optional<platform::Error> error;  // of the exchange or the parse
    bool decoded = false;
};

/// One incentive exchange wired as the exchange group wires it: the data operation, its result
/// injected into the parse operation. Waits for the parse to finish.
inline IncentiveExchange runIncentiveExchange(const std::shared_ptr<platform::Session>& session,
                                              const std::shared_ptr<platform::DispatchQueue>& queue) {
    static auto* operations = new platform::OperationQueue();
    auto task = std::make_shared<VelkoraURLTaskInformationData>(
        VelkoraUrls::APIDestanations::Urls(VelkoraUrls::APIDestanations::Urls::Case::incentive),
        platform::HTTPMethod::post, std::nullopt, std::nullopt, nullptr, queue);
    auto request = std::make_shared<VelkoraHTTPDataProcedure>(task, session);
    auto parse = std::make_shared<VelkoraParseIncentiveOperation>();
    platform::injectResult(request, *parse);
    std::promise<void> done;
    parse->addDidFinishObserver([&](const auto&, const auto&) { done.set_value(); });
    operations->addOperation(request);
    operations->addOperation(parse);
    done.get_future().wait();
    IncentiveExchange exchange;
    const auto parsed = parse->output();
    if (parsed.isReady()) {
        exchange.decoded = parsed.value()->isSuccess() && *parsed.value()->value() != nullptr;
        exchange.error = parsed.value()->error();
    } else {
        const auto sent = request->output();
        if (sent.isReady()) exchange.error = sent.value()->error();
    }
    return exchange;
}

}  // namespace velkora::testing
