#pragma once

#include <velkora/VelkoraPageType.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velkora {

/// The page kinds as the wire spells them. Compares and hashes by its wire text.
class VelkoraPageTypeString {
public:
    enum Value : std::uint8_t {
        homePage,
        listingPage,
        productPage,
        cartPage,
        searchPage,
        registrationPage,
        paymentPage,
        confirmationPage,
        quickView,
        productSetPage,
        productSetQuickView,
        categoryPage,
        subcategoryPage,
    };
    static constexpr std::size_t caseCount = 13;

    constexpr VelkoraPageTypeString(Value value) noexcept : value_(value) {}  // NOLINT: cases convert

    /// The text of an integer page kind; none for a value that names no kind (3, negative,
    /// above 13), which callers must refuse rather than send.
    static std::optional<VelkoraPageTypeString> init(VelkoraPageType with) noexcept;
    /// The kind whose wire text is exactly `rawValue` (case-sensitive), else none.
    static std::optional<VelkoraPageTypeString> init(std::string_view rawValue) noexcept;

    /// The wire text ("homePage", ..., "subCategoryPage").
    std::string_view rawValue() const noexcept;
    /// The integer page kind of the same row; every text has one.
    VelkoraPageType pageType() const noexcept;
    constexpr Value value() const noexcept { return value_; }

    friend constexpr bool operator==(VelkoraPageTypeString, VelkoraPageTypeString) noexcept = default;

private:
    Value value_;
};

}  // namespace velkora

template <>
struct std::hash<velkora::VelkoraPageTypeString> {
    std::size_t operator()(velkora::VelkoraPageTypeString type) const noexcept {
        return std::hash<std::string_view>()(type.rawValue());
    }
};
