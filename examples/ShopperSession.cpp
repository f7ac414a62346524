// A shopper session through the public facade, against local stand-ins of the services.
//
// Each step makes one call and waits for its report before the next one, so every printed
// line pairs a call with the report the delegate received for it. An app would not wait: the
// calls return at once either way.
#include "DemoServices.hpp"
#include "support/TempDir.hpp"

#include <velkora/Velkora.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace velkora;
using Clock = std::chrono::steady_clock;

namespace {

// Every report of the session must have arrived by then.
constexpr auto kReportTimeLimit = std::chrono::seconds(30);

// Two decimals, rounded as printf rounds; 213.49 prints as "213.49".
std::string money(double amount) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", amount);
    return text;
}

// Page types not listed here print as their numeric value.
std::string pageName(VelkoraPageType page) {
    switch (page) {
        case VelkoraPageType::homePage: return "home";
        case VelkoraPageType::productPage: return "product";
        case VelkoraPageType::cartPage: return "cart";
        case VelkoraPageType::paymentPage: return "payment";
        case VelkoraPageType::confirmationPage: return "confirmation";
        default: return "page " + std::to_string(static_cast<std::int64_t>(page));
    }
}

std::string describe(const NSError& error) {
    return "FAILED " + error.domain() + " " + std::to_string(error.code()) + ": " + error.localizedDescription();
}

// Prefers the "label" entry of the metadata, which the demo services always send, and falls back
// to the tier id.
std::string tierName(const VelkoraTier& tier) {
    if (tier.metadata()) {
        if (auto it = tier.metadata()->find("label"); it != tier.metadata()->end()) return it->second;
    }
    return tier.id();
}

std::string discount(const VelkoraTier& tier) {
    const auto& result = tier.discountResult();
    return "discount " + std::to_string(result.value()) + ", kind " +
           std::to_string(VelkoraIncentiveResult::rawValue(result.type()));
}

// With the demo services' tiers, a cart of 213.49 reads "tier Gold (from 200, discount 15, kind
// 0), the last one; 3 eligible items".
std::string describe(const VelkoraIncentiveResponse& reply) {
    std::string text;
    if (const auto& tier = reply.currentTier()) {
        text = "tier " + tierName(*tier) + " (from " + std::to_string(tier->threshold()) + ", " + discount(*tier) + ")";
    } else {
        text = "no tier yet";
    }
    if (const auto& next = reply.nextTier()) {
        text += "; next " + tierName(*next) + " (from " + std::to_string(next->threshold()) + ", " + discount(*next) +
                ")";
    } else {
        text += ", the last one";
    }
    // A reply without an eligible-items list counts as zero items.
    const auto eligible = reply.cartEligibleItems() ? reply.cartEligibleItems()->size() : 0;
    text += "; " + std::to_string(eligible) + (eligible == 1 ? " eligible item" : " eligible items");
    return text;
}

// The callback a report arrived on, matched against the channel the pending call expects.
enum class Channel { track, incentive };

/// Prints every report as one line next to the call it answers, and counts them.
class SessionDelegate final : public VelkoraDelegate {
public:
    // reports counts every report, unexpected ones included; failures counts error reports and
    // replies that are missing.
    struct Totals {
        int reports = 0;
        int track = 0;
        int incentive = 0;
        int failures = 0;
        int unexpected = 0;
    };

    void print(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::cout << line << std::endl;
    }

    /// The next report on `channel` answers call `number`.
    void expect(int number, std::string call, Channel channel) {
        // Replaces any earlier pending call, so a late report for a previous call is then counted
        // as unexpected.
        std::lock_guard lock(mutex_);
        pending_ = Pending{number, std::move(call), channel, false};
    }

    /// False when the expected report has not arrived by `deadline`.
    bool waitForReport(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // The predicate covers a report that arrived before the wait began, as well as spurious
        // wakeups.
        return answered_.wait_until(lock, deadline, [this] { return pending_ && pending_->answered; });
    }

    Totals totals() const {
        std::lock_guard lock(mutex_);
        return totals_;
    }

    // Both callbacks run on library threads (a refused call's on the caller's).
    void trackResult(std::shared_ptr<const VelkoraTrackResponse> with, std::optional<NSError> and_) override {
        // An error wins even when a reply came with it.
        if (and_) {
            receive(Channel::track, describe(*and_), true);
        } else if (with) {
            receive(Channel::track, "ok, status " + std::to_string(static_cast<std::int64_t>(with->status())), false);
        } else {
            receive(Channel::track, "FAILED: neither a reply nor an error", true);
        }
    }

    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse> with,
                            std::optional<NSError> and_) override {
        if (and_) {
            receive(Channel::incentive, describe(*and_), true);
        } else if (with) {
            receive(Channel::incentive, describe(*with), false);
        } else {
            receive(Channel::incentive, "FAILED: neither a reply nor an error", true);
        }
    }

private:
    struct Pending {
        int number;
        std::string call;
        Channel channel;
        bool answered;
    };

    // Only the first report on the pending call's channel answers it; a second one on that
    // channel, or one on the other channel, is counted as unexpected. Printing under the mutex
    // keeps these lines from interleaving with print().
    void receive(Channel channel, const std::string& text, bool failed) {
        std::lock_guard lock(mutex_);
        ++totals_.reports;
        ++(channel == Channel::track ? totals_.track : totals_.incentive);
        if (failed) ++totals_.failures;
        char number[16];
        if (pending_ && !pending_->answered && pending_->channel == channel) {
            pending_->answered = true;
            std::snprintf(number, sizeof number, "[%2d] ", pending_->number);
            std::cout << number << pending_->call << "  -> " << text << std::endl;
            answered_.notify_all();
        } else {
            ++totals_.unexpected;
            std::cout << "[--] unexpected " << (channel == Channel::track ? "trackResult" : "getIncentiveResult")
                      << "  -> " << text << std::endl;
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::optional<Pending> pending_;
    Totals totals_;
};

/// The cart as the app keeps it.
class Basket {
public:
    // Adding the same product twice keeps two entries; remove drops every entry with that sku.
    void add(const VelkoraProduct& product) { items_.push_back(product); }
    void remove(const std::string& sku) { std::erase_if(items_, [&](const auto& p) { return p.sku() == sku; }); }

    double subtotal() const {
        double sum = 0;
        for (const auto& item : items_) sum += item.price() * item.quantity();
        // Rounded to cents: 59.99 + 89.50 + 64.00 gives 213.49 rather than a float tail.
        return std::round(sum * 100) / 100;
    }
    std::int32_t quantity() const {
        std::int32_t count = 0;
        for (const auto& item : items_) count += item.quantity();
        return count;
    }
    // Subtotal is passed both as the total and as the subtotal, because this cart carries no
    // discount.
    VelkoraCart cart() const { return VelkoraCart(kCartId, items_, subtotal(), subtotal(), quantity()); }
    VelkoraCart cartWithDiscount(double discountValue) const {
        // The total is the subtotal less the discount; with a subtotal of 213.49 and a discount of
        // 32.02, it is 181.47.
        return VelkoraCart(kCartId, items_, subtotal() - discountValue, subtotal(), quantity(), discountValue);
    }
    std::string summary() const {
        return "cart " + money(subtotal()) + " (" + std::to_string(quantity()) + (quantity() == 1 ? " item)" : " items)");
    }

private:
    static constexpr const char* kCartId = "cart-7d1f";
    std::vector<VelkoraProduct> items_;
};

/// Makes the calls in order; stops at the first call whose report does not arrive in time.
class Session {
public:
    // One deadline serves the whole session, so kReportTimeLimit bounds all steps together, not
    // each one.
    Session(SessionDelegate& delegate, Clock::time_point deadline) : delegate_(delegate), deadline_(deadline) {}

    template <class Call>
    void step(const std::string& name, const std::string& detail, Channel channel, Call&& call) {
        // After the first missing report, later steps make no call and are not counted.
        if (stopped_) return;
        ++calls_;
        std::string label = name;
        // The name is padded to 25 columns, then name and detail together to 66, so the arrows
        // line up; longer text is kept, not cut.
        label.resize(std::max<std::size_t>(label.size(), 25), ' ');
        label += detail;
        label.resize(std::max<std::size_t>(label.size(), 66), ' ');
        // Set before the call, because a refused call reports on the caller's thread before call()
        // returns.
        delegate_.expect(calls_, label, channel);
        call();
        if (!delegate_.waitForReport(deadline_)) {
            char number[16];
            std::snprintf(number, sizeof number, "[%2d] ", calls_);
            delegate_.print(number + label + "  -> NO REPORT within " + std::to_string(kReportTimeLimit.count()) +
                            " s; the session stops here");
            stopped_ = true;
        }
    }

    int calls() const { return calls_; }
    bool stopped() const { return stopped_; }

private:
    SessionDelegate& delegate_;
    Clock::time_point deadline_;
    int calls_ = 0;
    bool stopped_ = false;
};

// Returns 0 when every call got exactly one successful report, and 1 otherwise.
int run() {
    velkora::testing::TempDir storage;  // the library's files stay out of the user's home
    demo::DemoServices services;

    // Settings first: the library reads them when the first facade call creates it.
    services.useForSettings();
    // Copies the settings that useForSettings just pointed at the demo services, so the host
    // changes survive the set below.
    auto settings = VelkoraSettings::current();
    settings.storageDirectory = storage.str();
    settings.requestTimeLimitSeconds = 10;
    settings.mainBundle = VelkoraBundleInfo{true, "ShopperDemo", "com.example.shopper-demo", "1.0", "1"};
    settings.preferredLanguages = {"en-US"};
    VelkoraSettings::set(settings);

    // run keeps the delegate alive until it returns, since the library's weak hold alone would
    // not.
    auto delegate = std::make_shared<SessionDelegate>();  // the library holds it weakly
    delegate->print("stub services at https://" + services.hostPort() + ", library files in " + storage.str());
    const auto deadline = Clock::now() + kReportTimeLimit;

    VelkoraSDK::configure(VelkoraConfigurations("retailer-1234", "shopper-42", std::nullopt, std::nullopt, false,
                                                std::map<std::string, std::string>{{"loyalty", "gold"}},
                                                std::vector<std::string>{"email"}),
                          delegate);
    delegate->print("configure: account retailer-1234, client shopper-42, traffic source email");
    // A failed wait is only printed: the session goes on.
    if (!services.waitForConfigurationFetch(std::chrono::seconds(10))) {
        delegate->print("  (the remote configuration was not fetched; statistics stay off)");
    }

    const VelkoraProduct sneakers("SNK-42-BLU", "p-1001", 59.99, 74.99, "Northwind", {"shoes", "running"},
                                  std::map<std::string, std::string>{{"size", "42"}, {"color", "blue"}}, 1);
    const VelkoraProduct jacket("JKT-M-GRN", "p-2040", 89.50, 89.50, "Fjellwear", {"outerwear"},
                                std::map<std::string, std::string>{{"size", "M"}}, 1);
    // Quantity 2, so socks add 19.98 to the cart and two items to its count.
    const VelkoraProduct socks("SCK-3PK", "p-3307", 9.99, 12.99, "Northwind", {"accessories"}, std::nullopt, 2);
    const VelkoraProduct backpack("BPK-28L", "p-4410", 64.00, 79.00, "Fjellwear", {"bags"}, std::nullopt, 1);

    Basket basket;
    Session session(*delegate, deadline);
    const auto home = VelkoraPageType::homePage;
    const auto product = VelkoraPageType::productPage;
    const auto cartPage = VelkoraPageType::cartPage;

    auto incentive = [&](VelkoraPageType page) {
        session.step("getIncentive", pageName(page) + ", " + basket.summary(), Channel::incentive,
                     [&] { VelkoraSDK::getIncentive(basket.cart(), page); });
    };
    auto pageView = [&](VelkoraPageType page, std::optional<std::string> referrer) {
        session.step("trackPageView", pageName(page) + ", " + basket.summary(), Channel::track, [&] {
            VelkoraSDK::trackPageView(page, basket.cart(), referrer, std::nullopt, std::nullopt, true);
        });
    };
    auto added = [&](const VelkoraProduct& item) {
        basket.add(item);
        session.step("trackItemAddedToCart", "+" + item.sku() + " x" + std::to_string(item.quantity()) + ", " +
                                                 basket.summary(),
                     Channel::track, [&] { VelkoraSDK::trackItemAddedToCart(product, basket.cart(), item); });
    };
    auto removed = [&](const VelkoraProduct& item) {
        basket.remove(item.sku());
        session.step("trackItemRemovedFromCart", "-" + item.sku() + ", " + basket.summary(), Channel::track,
                     [&] { VelkoraSDK::trackItemRemovedFromCart(cartPage, basket.cart(), item); });
    };

    // The app opens: the incentive widget asks first, then the home page shows. By the time that
    // report is in, the remote configuration (fetched first) is in force, so page views are sampled.
    incentive(home);
    // The cart is still empty here, so the preceding getIncentive on the home page reports "no
    // tier yet" with Bronze next.
    pageView(home, std::string("https://search.example/?q=running+shoes"));
    pageView(product, std::nullopt);
    added(sneakers);
    // After the sneakers the cart is at 59.99: Bronze is reached and Silver is next.
    incentive(product);
    pageView(product, std::nullopt);
    added(jacket);
    // With the jacket the cart is at 149.49: Silver, with Gold next.
    incentive(product);
    added(socks);
    // Removing the socks takes the cart from 169.47 back to 149.49.
    removed(socks);
    added(backpack);
    pageView(cartPage, std::nullopt);
    // With the backpack the cart is at 213.49: Gold, the last tier, with three eligible items.
    incentive(cartPage);
    session.step("trackMaximizeView", "cart, incentive widget opened", Channel::track,
                 [&] { VelkoraSDK::trackMaximizeView(cartPage, basket.cart(), std::nullopt); });
    session.step("trackCopyCoupon", "cart, coupon GOLD15", Channel::track,
                 [&] { VelkoraSDK::trackCopyCoupon(cartPage, basket.cart(), std::string("GOLD15")); });
    session.step("trackInsertCouponToCart", "cart, coupon GOLD15", Channel::track,
                 [&] { VelkoraSDK::trackInsertCouponToCart(cartPage, basket.cart(), std::string("GOLD15")); });
    pageView(VelkoraPageType::paymentPage, std::nullopt);
    // 213.49 × 15 = 3202.35 rounds to 3202, so the discount is 32.02.
    const double discountValue = std::round(basket.subtotal() * 15) / 100;  // 15 per cent, in cents
    const auto paid = basket.cartWithDiscount(discountValue);
    session.step("trackCompletedPurchase",
                 "order-1001, GOLD15, paid " + money(paid.total()) + " (-" + money(discountValue) + ")",
                 Channel::track, [&] {
                     VelkoraSDK::trackCompletedPurchase(VelkoraPageType::confirmationPage, paid,
                                                        std::string("order-1001"), std::string("GOLD15"),
                                                        std::vector<std::string>{"GOLD15"}, discountValue, false);
                 });

    // Uploads that report nothing (statistics, tier reached) may still be on their way; a
    // report that no call asked for would show up meanwhile too.
    services.waitUntilQuiet(std::chrono::milliseconds(300), Clock::now() + std::chrono::seconds(5));
    // Totals, counts and connections are read before the delegate is cleared and the services
    // stop, so the printed figures cover the session only.
    const auto totals = delegate->totals();
    const auto counts = services.requestCounts();
    const auto connections = services.connectionCount();
    VelkoraSDK::setDelegate(nullptr);
    services.stop();

    // reports includes unexpected ones, so the sum has to match the number of calls exactly.
    const bool complete = !session.stopped() && totals.reports == session.calls();
    const bool passed = complete && totals.failures == 0 && totals.unexpected == 0;
    std::cout << "\nsummary\n"
              << "  calls made          " << session.calls() << "\n"
              << "  reports received    " << totals.reports << " (" << totals.track << " track, " << totals.incentive
              << " incentive)\n"
              << "  failures            " << totals.failures << "\n"
              << "  unexpected reports  " << totals.unexpected << "\n"
              << "  requests per endpoint, as the stub services counted them:\n";
    for (const auto& [path, count] : counts) {
        std::string name = path;
        name.resize(std::max<std::size_t>(name.size(), 22), ' ');
        std::cout << "    " << name << count << "\n";
    }
    std::cout << "  connections         " << connections << "\n"
              << (passed     ? "every call got its report"
                  : complete ? "every call got its report, but not every report was a success"
                             : "some calls got no report")
              << std::endl;
    // The exit code is 0 on success and 1 otherwise; main returns 2 when run throws.
    return passed ? 0 : 1;
}

}  // namespace

int main() {
    // Any std::exception from run, from the library or the demo services, is printed instead of
    // ending the process uncaught.
    try {
        return run();
    } catch (const std::exception& error) {
        std::cerr << "demo: " << error.what() << std::endl;
        return 2;
    }
}
