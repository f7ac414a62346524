/*
 * Tests the VelkoraErrors kinds and the two forms they take as NSError objects. kindTable pairs
 * each kind with its library code (4900 to 4906), its zero-based position (0 to 6) and its
 * message. convertErrorToNSError must give the library domain, that code and exactly one
 * localized-description entry. platform::Error::bridged instead gives a generic form whose domain
 * is the type's name and whose code is the position. Any value that is not a VelkoraErrors kind,
 * and the absence of an error, converts to unknownError, and HTTPStatusError's bridged form and
 * its 2xx success rule are checked as well.
 */
#include "model/HTTPStatusError.hpp"
#include "model/VelkoraErrorDomain.hpp"
#include "model/VelkoraErrorsAccess.hpp"
#include "model/VelkoraErrorsValue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velkora;

namespace {

// code is what convertErrorToNSError reports, and position is the kind's order, which the default
// bridged form uses as its code.
struct KindRow {
    VelkoraErrors error;
    std::int64_t code;
    std::int64_t position;
    std::string message;
};

// The prefix ends in a space so the function name can be appended directly; an empty name
// therefore leaves the trailing space (see the last check of NotConfiguredNamesTheCallExactly).
const std::string kNotConfiguredPrefix =
    "VelkoraSDK was not properly configured, call VelkoraSDK.configure before trying to execute ";

std::vector<KindRow> kindTable() {
    return {
        {VelkoraErrors::unknownError(), 4900, 0, "Unknown error occured. Please try again later."},
        {VelkoraErrors::noData(), 4901, 1, "No data received from the server, Please check your data and try again"},
        {VelkoraErrors::notConfigured("getIncentive(with:pageType:)"), 4902, 2,
         kNotConfiguredPrefix + "getIncentive(with:pageType:)"},
        {VelkoraErrors::parseFailure(), 4903, 3,
         "Could not parse the response object, Please check your data and try again"},
        {VelkoraErrors::connection(), 4904, 4,
         "Could not reach server. Place make sure you have internet access and try again"},
        {VelkoraErrors::operationCanceled(), 4905, 5, "Operation canceled"},
        {VelkoraErrors::controlUser(), 4906, 6, "User is in the control group"},
    };
}

std::string genericDescription(const std::string& domain, std::int64_t code) {
    // The apostrophe is U+2019, not ASCII, so expected texts must match it byte for byte; for
    // example ("Velkora.VelkoraErrors", 5) gives "The operation couldn’t be completed.
    // (Velkora.VelkoraErrors error 5.)".
    return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

}  // namespace

TEST(VelkoraErrors, EachKindHasItsCodeDomainAndMessage) {
    for (const auto& row : kindTable()) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(VelkoraErrorsAccess::code(row.error), row.code);
        EXPECT_EQ(VelkoraErrorsAccess::domain(row.error), "VelkoraErrorDomain");
        EXPECT_EQ(VelkoraErrorsAccess::localizedDescription(row.error), row.message);
    }
}

TEST(VelkoraErrors, ConversionBuildsTheLibraryObjectWithOneUserInfoEntry) {
    for (const auto& row : kindTable()) {
        SCOPED_TRACE(row.message);
        const NSError object = convertErrorToNSError(std::optional<platform::Error>(toError(row.error)));
        EXPECT_EQ(object.domain(), "VelkoraErrorDomain");
        EXPECT_EQ(object.code(), row.code);
        // ASSERT stops the row here, so the lookup below runs only when exactly one entry exists.
        ASSERT_EQ(object.userInfo().size(), 1u);
        EXPECT_EQ(object.userInfo().at(NSLocalizedDescriptionKey), row.message);
        EXPECT_EQ(object.localizedDescription(), row.message);
        EXPECT_EQ(convertErrorToNSError(row.error), object);
    }
}

TEST(VelkoraErrors, DefaultConversionUsesThePositionAndTheGenericDescription) {
    for (const auto& row : kindTable()) {
        SCOPED_TRACE(row.message);
        const platform::Error error = toError(row.error);
        // bridged skips the library's table: the domain is the qualified type name, the code is
        // the position and userInfo is empty.
        const NSError object = error.bridged();
        EXPECT_EQ(object.domain(), "Velkora.VelkoraErrors");
        EXPECT_EQ(object.code(), row.position);
        EXPECT_TRUE(object.userInfo().empty());
        EXPECT_EQ(object.localizedDescription(), genericDescription("Velkora.VelkoraErrors", row.position));
        // Nothing of the library's own table leaks into the default form.
        EXPECT_NE(object.domain(), "VelkoraErrorDomain");
        // The library codes start at 4900 and the positions end at 6, so this shows the library
        // code is not reused in this form.
        EXPECT_NE(object.code(), row.code);
        EXPECT_NE(object.localizedDescription(), row.message);
    }
    // operationCanceled sits at position 5, hence "error 5".
    EXPECT_EQ(toError(VelkoraErrors::operationCanceled()).bridged().localizedDescription(),
              "The operation couldn\u2019t be completed. (Velkora.VelkoraErrors error 5.)");
}

TEST(VelkoraErrors, AnythingButAVelkoraErrorsValueConvertsToUnknownError) {
    // Passing no error at all also yields unknownError, code 4900.
    const NSError unknown = convertErrorToNSError(std::nullopt);
    EXPECT_EQ(unknown.domain(), "VelkoraErrorDomain");
    EXPECT_EQ(unknown.code(), 4900);
    EXPECT_EQ(unknown.localizedDescription(), "Unknown error occured. Please try again later.");

    const std::vector<platform::Error> others = {
        platform::Error(NSError("NSURLErrorDomain", -1001, {{NSLocalizedDescriptionKey, "timed out"}})),
        // Even an object that looks like one of ours is not a kind.
        platform::Error(NSError("VelkoraErrorDomain", 4905, {{NSLocalizedDescriptionKey, "Operation canceled"}})),
        platform::Error(HTTPStatusError(503)),
    };
    // Each of these converts to exactly the unknown object; even an NSError that already carries
    // the library domain and code 4905 does, so conversion goes by the wrapped type, not by domain
    // or code.
    for (const auto& other : others) {
        SCOPED_TRACE(other.bridged().domain());
        EXPECT_EQ(convertErrorToNSError(other), unknown);
    }
}

TEST(VelkoraErrors, NotConfiguredNamesTheCallExactly) {
    const std::vector<std::string> functionTexts = {
        "trackPageView(pageView:cart:referrer:pageReferrer:couponCode:hasDisplayedVelkoraIncentive:)",
        "trackMinimizeView(pageView:cart:couponCode:)",
        "trackMaximizeView(pageView:cart:couponCode:)",
        "trackCopyCoupon(pageView:cart:couponCode:)",
        "trackInsertCouponToCart(pageView:cart:couponCode:)",
        "trackItemAddedToCart(pageView:cart:product:)",
        "trackItemRemovedFromCart(pageView:cart:product:)",
        "trackCompletedPurchase(pageView:cart:trackingId:couponCode:appliedCoupons:cartDiscountValueOfVelkora:"
        "hasAddedOtherIncentiveTypes:)",
        "trackClearCart(pageView:cart:couponCode:)",
        "getIncentive(with:pageType:)",
        "",  // the library's own tier-reached record
    };
    // Each function name, the empty one included, is kept verbatim, reported as code 4902 and
    // appended after the prefix.
    for (const auto& function : functionTexts) {
        SCOPED_TRACE(function);
        const auto error = VelkoraErrors::notConfigured(function);
        EXPECT_EQ(error.kind(), VelkoraErrors::Case::notConfigured);
        EXPECT_EQ(error.functionName(), function);
        const NSError object = convertErrorToNSError(error);
        EXPECT_EQ(object.code(), 4902);
        EXPECT_EQ(object.localizedDescription(), kNotConfiguredPrefix + function);
    }
    EXPECT_EQ(convertErrorToNSError(VelkoraErrors::notConfigured("")).localizedDescription().back(), ' ');
}

// A copied platform::Error still yields its kind. notConfigured values compare equal only when
// their function names match, so f() differs from g().
TEST(VelkoraErrors, KindSurvivesCopiesOfThePlatformError) {
    const platform::Error original = toError(VelkoraErrors::notConfigured("f()"));
    const platform::Error copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    auto kind = asVelkoraErrors(copy);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, VelkoraErrors::notConfigured("f()"));
    EXPECT_NE(*kind, VelkoraErrors::notConfigured("g()"));
    EXPECT_NE(*kind, VelkoraErrors::unknownError());
    // A payload of another type gives no kind.
    EXPECT_FALSE(asVelkoraErrors(platform::Error(HTTPStatusError(404))).has_value());
    // Kinds created without a function name report an empty one.
    EXPECT_TRUE(VelkoraErrors::parseFailure().functionName().empty());
}

TEST(HTTPStatusError, DefaultConversionCarriesTheStatus) {
    for (std::int64_t status : {301, 404, 500, 503}) {
        const platform::Error error = HTTPStatusError(status);
        // ASSERT guards the dereference on the next line.
        ASSERT_NE(error.as<HTTPStatusError>(), nullptr);
        EXPECT_EQ(error.as<HTTPStatusError>()->statusCode(), status);
        const NSError object = error.bridged();
        EXPECT_EQ(object.domain(), "Velkora.HTTPStatusError");
        EXPECT_EQ(object.code(), status);
        EXPECT_EQ(object.localizedDescription(), genericDescription("Velkora.HTTPStatusError", status));
    }
}

TEST(HTTPStatusError, OnlyTwoHundredsAreSuccess) {
    // Success is exactly 200 through 299: 199 and 300 are the boundaries, and 0 and negative codes
    // are failures.
    const std::vector<std::pair<std::int64_t, bool>> table = {
        {199, false}, {200, true}, {204, true}, {299, true}, {300, false}, {404, false}, {0, false}, {-1, false},
    };
    for (const auto& [status, success] : table) {
        EXPECT_EQ(HTTPStatusError::isSuccess(status), success) << status;
    }
}
