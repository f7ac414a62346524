/*
 * Builds the shopper record sent with the connect and incentive requests, and turns an account id
 * into the services' customer number. getAudience first turns the page kind into its wire text and
 * gives none for a kind without one; otherwise the constructor fills one State from a single
 * locked snapshot of the configuration, or from defaults when there is none. The State is then
 * frozen behind a shared pointer to const, so copies share it and later setter calls never reach
 * it.
 */
#include "model/VelkoraAudience.hpp"

#include "model/VelkoraConfigurationsAccess.hpp"
#include "model/VelkoraConstants.hpp"

#include <charconv>

namespace velkora {

std::int64_t customerIdFromAccountId(std::string_view accountId) noexcept {
    // from_chars takes a leading "-" but not "+": strip a "+" here, and require a digit right
    // after the one sign so that "+-3", "-+3" and a lone sign are refused.
    std::string_view text = accountId;
    bool plus = false;
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        plus = true;
    }
    // After a stripped "+", a "-" is not taken as a sign, so "+-3" fails the digit test below. For
    // "+42", the "+" is stripped, signLength is 0 and the result is 42. A lone "-" fails because
    // its size 1 is not above signLength 1.
    const std::size_t signLength = (!plus && !text.empty() && text.front() == '-') ? 1 : 0;
    if (text.size() <= signLength || text[signLength] < '0' || text[signLength] > '9') return 0;
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    // Overflow also gives 0: "9223372036854775808" makes from_chars report result_out_of_range.
    // Trailing text such as "12a" stops ptr short of end, so it gives 0 as well.
    if (ec != std::errc() || ptr != end) return 0;
    return value;
}

VelkoraAudience::VelkoraAudience(std::string cartId, VelkoraPageTypeString pageType,
                                 const std::optional<VelkoraConfigurations>& configuration) {
    State state;
    state.cartId = std::move(cartId);
    state.pageType = pageType.rawValue();
    if (configuration) {
        // One snapshot, so the fields come from one moment even while setters run elsewhere.
        auto c = VelkoraConfigurationsAccess::snapshot(*configuration);
        state.attributes = std::move(c.attributes);
        state.customerId = customerIdFromAccountId(c.accountId);
        // An absent client id or temporary client id is sent as an empty text, never as a missing
        // field.
        state.userId = c.clientId.value_or(kEmptyString);
        state.tempUserId = c.tempClientId.value_or(kEmptyString);
        state.retailerVisitor = std::move(c.retailerVisitor);
        state.deviceType = c.deviceType;
        state.trafficSources = c.trafficSources.value_or(std::vector<std::string>{});
    } else {
        // The empty text fails the digit test, so the customer number is 0 here.
        state.customerId = customerIdFromAccountId(kEmptyString);
        state.deviceType = DeviceType::getCurrentDevice();
    }
    state_ = std::make_shared<const State>(std::move(state));
}

std::optional<VelkoraAudience> getAudience(const std::string& for_, VelkoraPageType pageType,
                                           const std::optional<VelkoraConfigurations>& configuration) {
    auto text = VelkoraPageTypeString::init(pageType);
    if (!text) return std::nullopt;
    return VelkoraAudience(for_, *text, configuration);
}

}  // namespace velkora
