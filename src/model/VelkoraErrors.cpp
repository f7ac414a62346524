/*
 * Gives each error kind its public code, its domain and its English message. The code is the
 * kind's position added to VelkoraErrorUnknown. The static_asserts tie both public code lists to
 * the order of Case, so reordering the kinds stops the build instead of shifting codes.
 */
#include <velkora/VelkoraErrors.hpp>

#include "model/VelkoraErrorDomain.hpp"

namespace velkora {

namespace {

// The public codes of both domains follow the kinds' order: a kind's position in
// VelkoraErrorsDomain, 4900 more in VelkoraErrorDomain.
constexpr bool codesFollowTheKinds(VelkoraErrors::Case kind, std::int64_t position, std::int64_t code) {
    // Both parts have to hold. If noData is at position 1, it must also be VelkoraErrorsNoData,
    // and its code must be VelkoraErrorUnknown + 1.
    return static_cast<std::int64_t>(kind) == position && VelkoraErrorUnknown + position == code;
}
static_assert(codesFollowTheKinds(VelkoraErrors::Case::unknownError, VelkoraErrorsUnknownError, VelkoraErrorUnknown));
static_assert(codesFollowTheKinds(VelkoraErrors::Case::noData, VelkoraErrorsNoData, VelkoraErrorNoData));
static_assert(codesFollowTheKinds(VelkoraErrors::Case::notConfigured, VelkoraErrorsNotConfigured,
                                  VelkoraErrorNotConfigured));
static_assert(codesFollowTheKinds(VelkoraErrors::Case::parseFailure, VelkoraErrorsParseFailure,
                                  VelkoraErrorParseFailure));
static_assert(codesFollowTheKinds(VelkoraErrors::Case::connection, VelkoraErrorsConnection, VelkoraErrorConnection));
static_assert(codesFollowTheKinds(VelkoraErrors::Case::operationCanceled, VelkoraErrorsOperationCanceled,
                                  VelkoraErrorOperationCanceled));
static_assert(codesFollowTheKinds(VelkoraErrors::Case::controlUser, VelkoraErrorsControlUser, VelkoraErrorControlUser));

}  // namespace

std::int64_t VelkoraErrors::code() const noexcept {
    // This uses the same position rule the static_asserts check, so it gives the
    // VelkoraErrorDomain code for every kind.
    return VelkoraErrorUnknown + static_cast<std::int64_t>(case_);
}

std::string VelkoraErrors::domain() const {
    // Every kind shares the one domain; the kinds are told apart only by their code.
    return VelkoraErrorDomain;
}

std::string VelkoraErrors::localizedDescription() const {
    switch (case_) {
        case Case::unknownError:
            return "Unknown error occured. Please try again later.";
        case Case::noData:
            return "No data received from the server, Please check your data and try again";
        case Case::notConfigured:
            // Only this kind reads functionName_: the name is appended after the message's final
            // word, with no punctuation added.
            return "VelkoraSDK was not properly configured, call VelkoraSDK.configure before trying to execute " +
                   functionName_;
        case Case::parseFailure:
            return "Could not parse the response object, Please check your data and try again";
        case Case::connection:
            return "Could not reach server. Place make sure you have internet access and try again";
        case Case::operationCanceled:
            return "Operation canceled";
        case Case::controlUser:
            return "User is in the control group";
    }
    // Only reachable for a value forged by a cast; treat it like the unknown error.
    return "Unknown error occured. Please try again later.";
}

}  // namespace velkora
