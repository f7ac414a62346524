/*
 * Tests the shared vocabulary: page kinds with their integer raw values and wire texts, event
 * kinds with their wire texts, the device kind chosen from the settings' interface idiom, and the
 * version constants. The page table lists every kind and is checked against caseCount for hashing.
 * The event table size is checked against its own caseCount, so a kind added without a row fails.
 * The device test changes the process-wide settings and puts them back.
 */
#include "model/DeviceType.hpp"
#include "model/VelkoraConstants.hpp"
#include "model/VelkoraEventType.hpp"
#include "model/VelkoraPageTypeString.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

using namespace velkora;

namespace {

// One page kind with its integer value, its text case and the spelling sent on the wire.
struct PageRow {
    VelkoraPageType pageType;
    std::int64_t rawValue;
    VelkoraPageTypeString text;
    std::string wire;
};

const std::vector<PageRow>& pageTable() {
    // Built once and shared by the page tests. No kind has the raw value 3, and subcategoryPage is
    // spelled "subCategoryPage" on the wire.
    static const std::vector<PageRow> rows = {
        {VelkoraPageType::homePage, 0, VelkoraPageTypeString::homePage, "homePage"},
        {VelkoraPageType::listingPage, 1, VelkoraPageTypeString::listingPage, "listingPage"},
        {VelkoraPageType::productPage, 2, VelkoraPageTypeString::productPage, "productPage"},
        {VelkoraPageType::cartPage, 4, VelkoraPageTypeString::cartPage, "cartPage"},
        {VelkoraPageType::searchPage, 5, VelkoraPageTypeString::searchPage, "searchPage"},
        {VelkoraPageType::registrationPage, 6, VelkoraPageTypeString::registrationPage, "registrationPage"},
        {VelkoraPageType::paymentPage, 7, VelkoraPageTypeString::paymentPage, "paymentPage"},
        {VelkoraPageType::confirmationPage, 8, VelkoraPageTypeString::confirmationPage, "confirmationPage"},
        {VelkoraPageType::quickView, 9, VelkoraPageTypeString::quickView, "quickView"},
        {VelkoraPageType::productSetPage, 10, VelkoraPageTypeString::productSetPage, "productSetPage"},
        {VelkoraPageType::productSetQuickView, 11, VelkoraPageTypeString::productSetQuickView, "productSetQuickView"},
        {VelkoraPageType::categoryPage, 12, VelkoraPageTypeString::categoryPage, "categoryPage"},
        {VelkoraPageType::subcategoryPage, 13, VelkoraPageTypeString::subcategoryPage, "subCategoryPage"},
    };
    return rows;
}

}  // namespace

TEST(PageKinds, MapBothWaysForEveryKind) {
    for (const auto& row : pageTable()) {
        SCOPED_TRACE(row.wire);
        // Each kind is checked from the enum to the integer and back, then to text and back.
        EXPECT_EQ(static_cast<std::int64_t>(row.pageType), row.rawValue);
        EXPECT_EQ(pageTypeWithRawValue(row.rawValue), row.pageType);

        auto text = VelkoraPageTypeString::init(row.pageType);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, row.text);
        EXPECT_EQ(text->rawValue(), row.wire);

        auto parsed = VelkoraPageTypeString::init(std::string_view(row.wire));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, row.text);
        EXPECT_EQ(parsed->pageType(), row.pageType);
    }
}

TEST(PageKinds, IntegersWithoutAKindHaveNoText) {
    // 3 is the gap between productPage (2) and cartPage (4), and -1 and 14 lie just outside the
    // ends. The int64 extremes check that no range arithmetic wraps round to a kind.
    const std::vector<std::int64_t> missing = {3, -1, 14, 99, std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::max()};
    for (auto raw : missing) {
        SCOPED_TRACE(raw);
        EXPECT_FALSE(pageTypeWithRawValue(raw).has_value());
        // A cast integer with no kind behind it must be reported unknown and get no text.
        EXPECT_FALSE(isKnownPageType(static_cast<VelkoraPageType>(raw)));
        EXPECT_FALSE(VelkoraPageTypeString::init(static_cast<VelkoraPageType>(raw)).has_value());
    }
}

TEST(PageKinds, TextsAreMatchedExactly) {
    EXPECT_EQ(VelkoraPageTypeString::init("subCategoryPage"), VelkoraPageTypeString::subcategoryPage);
    // Matching is case-sensitive and exact, with no trimming. The case's own name,
    // "subcategoryPage", is refused because only the wire spelling counts.
    for (const char* text : {"subcategoryPage", "HomePage", "homepage", " homePage", "homePage ", "", "3"}) {
        EXPECT_FALSE(VelkoraPageTypeString::init(text).has_value()) << text;
    }
}

TEST(EventKinds, WireTextsBothWays) {
    // Wire texts often differ from the case names: copyCoupon is "CouponCopied" and addItemToCart
    // is "ItemAdded".
    const std::vector<std::pair<VelkoraEventType, std::string>> table = {
        {VelkoraEventType::pageView, "PageView"},
        {VelkoraEventType::widgetMinimizeView, "WidgetMinimizeView"},
        {VelkoraEventType::widgetMaximizeView, "WidgetMaximizeView"},
        {VelkoraEventType::copyCoupon, "CouponCopied"},
        {VelkoraEventType::insertCouponToCart, "InsertCouponToCart"},
        {VelkoraEventType::tierReach, "TierReached"},
        {VelkoraEventType::addItemToCart, "ItemAdded"},
        {VelkoraEventType::removeItemFromCart, "ItemRemoved"},
        {VelkoraEventType::orderLinePixel, "OrderLine"},
        {VelkoraEventType::orderPixel, "Order"},
        {VelkoraEventType::clearCart, "ClearCart"},
        {VelkoraEventType::appStarted, "AppStarted"},
        {VelkoraEventType::viewStarted, "ViewStarted"},
    };
    // A kind added to the enum without a row here fails this count.
    ASSERT_EQ(table.size(), VelkoraEventType::caseCount);
    std::unordered_set<VelkoraEventType> distinct;
    for (const auto& [type, wire] : table) {
        SCOPED_TRACE(wire);
        EXPECT_EQ(type.rawValue(), wire);
        EXPECT_EQ(VelkoraEventType::init(wire), type);
        distinct.insert(type);
    }
    // No two rows may name the same kind, so the table covers every kind once.
    EXPECT_EQ(distinct.size(), table.size());
    // Case names and near misses of wire texts are refused.
    for (const char* text : {"pageView", "copyCoupon", "Orders", "order", ""}) {
        EXPECT_FALSE(VelkoraEventType::init(text).has_value()) << text;
    }
}

TEST(PageKinds, TextsHashDistinctly) {
    std::unordered_set<VelkoraPageTypeString> distinct;
    for (const auto& row : pageTable()) distinct.insert(row.text);
    // Holds only while the page table lists every kind: 13 rows, all distinct.
    EXPECT_EQ(distinct.size(), VelkoraPageTypeString::caseCount);
}

TEST(DeviceKinds, TabletOnlyForThePadIdiom) {
    using Idiom = platform::UIUserInterfaceIdiom;
    const std::vector<std::pair<Idiom, std::string>> table = {
        {Idiom::pad, "tabletApp"},     {Idiom::phone, "mobileApp"}, {Idiom::unspecified, "mobileApp"},
        {Idiom::tv, "mobileApp"},      {Idiom::carPlay, "mobileApp"}, {Idiom::mac, "mobileApp"},
    };
    // The device is read from process-wide settings, so they are saved here. No assertion in the
    // loop can end it early, so the put-back below is reached.
    const auto saved = VelkoraSettings::current();
    for (const auto& [idiom, wire] : table) {
        SCOPED_TRACE(wire);
        // Only the pad idiom maps to "tabletApp"; every other idiom, unspecified included, maps to
        // "mobileApp".
        EXPECT_EQ(DeviceType::forIdiom(idiom).rawValue(), wire);
        auto settings = saved;
        settings.deviceIdiom = idiom;
        VelkoraSettings::set(settings);
        EXPECT_EQ(DeviceType::getCurrentDevice().rawValue(), wire);
        // Parsing the wire text gives back the device the settings produced.
        EXPECT_EQ(DeviceType::init(wire), DeviceType::getCurrentDevice());
    }
    VelkoraSettings::set(saved);
    // Device texts are case-sensitive too.
    EXPECT_FALSE(DeviceType::init("MobileApp").has_value());
}

TEST(SharedConstants, EmptyTextAndVersionText) {
    EXPECT_TRUE(kEmptyString.empty());
    EXPECT_EQ(VelkoraVersionNumber, 6.0);
    EXPECT_EQ(VelkoraVersionText(), "6.0");
    const std::vector<std::pair<double, std::string>> table = {
        {6.0, "6.0"}, {6.5, "6.5"}, {10.0, "10.0"}, {0.0, "0.0"}, {6.25, "6.25"},
    };
    // At least one decimal is kept and no more than needed: 6.0 gives "6.0", 6.25 gives "6.25".
    for (const auto& [number, text] : table) EXPECT_EQ(versionTextOf(number), text) << number;
    // Unlike VelkoraVersionText, the string form ends with a newline.
    EXPECT_EQ(std::string(VelkoraVersionString).back(), '\n');
}
