// A purchase of 2,000 items against a service that takes 100 ms per record, with a 10 s time
// limit: the records wait in the engine's line far longer than 10 s in all, but each one's
// limit counts only its own exchange, so every record goes out and the call succeeds.
#include "E2ESupport.hpp"

#include <set>

using namespace e2e;
using namespace velkora;

namespace {

TEST(LargePurchase, EveryRecordOfTwoThousandItemsReachesTheServicesAndTheCallSucceeds) {
    constexpr int kItems = 2000;
    auto& environment = Environment::shared();
    environment.configure(configuredConfiguration(), nullptr, 0);
    auto settings = VelkoraSettings::current();
    settings.requestTimeLimitSeconds = 10;
    VelkoraSettings::set(settings);
    environment.services().reply(kTrackPath, StubReply::json(200, "{}").after(100ms));
    auto delegate = std::make_shared<Recorder>();
    VelkoraSDK::setDelegate(delegate);

    std::vector<VelkoraProduct> items;
    items.reserve(kItems);
    for (int i = 0; i < kItems; ++i) items.push_back(product("sku-" + std::to_string(i), 1.0, 1.0, 1));
    const VelkoraCart cart("cart-big", items, kItems, kItems, kItems);
    VelkoraSDK::trackCompletedPurchase(VelkoraPageType::confirmationPage, cart, "order-big", std::nullopt,
                                       std::nullopt, 0.0, false);

    // About 2,001 x 100 ms over six connections; far longer under the sanitizers.
    ASSERT_TRUE(delegate->waitFor(1, 600s)) << "no report";
    const auto reports = delegate->take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].isTrack);
    EXPECT_FALSE(reports[0].error) << reports[0].error->domain() << " " << reports[0].error->code();
    EXPECT_TRUE(reports[0].track);

    std::set<std::string> skus;
    std::size_t orders = 0;
    std::size_t lines = 0;
    for (const auto& body : environment.bodies(kTrackPath)) {
        if (body.value("cart_id", "") != "cart-big") continue;
        const auto type = body.value("event_type", "");
        if (type == "OrderLine") {
            ++lines;
            skus.insert(body.value("sku", ""));
        } else if (type == "Order") {
            ++orders;
        }
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kItems));
    EXPECT_EQ(skus.size(), static_cast<std::size_t>(kItems)) << "each item's record went out once";
    EXPECT_EQ(orders, 1u);
    Environment::drain();
    VelkoraSDK::setDelegate(nullptr);
}

}  // namespace
