#pragma once

#include <velkora/VelkoraExport.h>

#include <cstdint>
#include <map>
#include <string>

namespace velkora {

/// Key of the localized description in an error's user info.
inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";

// ---- Domains -------------------------------------------------------------------------------
// Every domain an error given to the delegate can have, with its codes. The README's table of
// errors says when each happens and whether trying again later can help. velkora.h names the
// same domains and codes for C.

/// The error objects the library makes itself, with the kind's own message: a call made while
/// the library is not configured (VelkoraErrorNotConfigured) and a page kind without a case
/// (VelkoraErrorUnknown). Nothing is sent for either. The other codes are not reported.
inline constexpr const char* VelkoraErrorDomain = "VelkoraErrorDomain";
/// Codes in VelkoraErrorDomain: 4900 plus the position of the VelkoraErrors kind.
enum VelkoraErrorCode : std::int64_t {
    VelkoraErrorUnknown = 4900,
    VelkoraErrorNoData = 4901,
    VelkoraErrorNotConfigured = 4902,
    VelkoraErrorParseFailure = 4903,
    VelkoraErrorConnection = 4904,
    VelkoraErrorOperationCanceled = 4905,
    VelkoraErrorControlUser = 4906,
};

/// A VelkoraErrors kind that ended an exchange, not converted: the code is the kind's position
/// and the description the generic one. Reported: VelkoraErrorsParseFailure (a 2xx reply the
/// library cannot decode), VelkoraErrorsConnection (the reachability probe's host did not
/// resolve, nothing was sent) and VelkoraErrorsControlUser (getIncentive for a shopper in the
/// control group). VelkoraErrorsOperationCanceled comes only from a cancelled call, and the
/// library cancels none; the other codes are not reported.
inline constexpr const char* VelkoraErrorsDomain = "Velkora.VelkoraErrors";
/// Codes in VelkoraErrorsDomain, the positions of VelkoraErrors::Case.
enum VelkoraErrorsCode : std::int64_t {
    VelkoraErrorsUnknownError = 0,
    VelkoraErrorsNoData = 1,
    VelkoraErrorsNotConfigured = 2,
    VelkoraErrorsParseFailure = 3,
    VelkoraErrorsConnection = 4,
    VelkoraErrorsOperationCanceled = 5,
    VelkoraErrorsControlUser = 6,
};

/// Transport failures of the HTTP client: the request got no HTTP response, or lost it.
inline constexpr const char* NSURLErrorDomain = "NSURLErrorDomain";
/// Codes in NSURLErrorDomain (the platform's own numbers).
enum NSURLErrorCode : std::int64_t {
    NSURLErrorUnknown = -1,
    NSURLErrorCancelled = -999,
    NSURLErrorBadURL = -1000,
    NSURLErrorTimedOut = -1001,
    NSURLErrorUnsupportedURL = -1002,
    NSURLErrorCannotFindHost = -1003,
    NSURLErrorCannotConnectToHost = -1004,
    NSURLErrorNetworkConnectionLost = -1005,
    NSURLErrorNotConnectedToInternet = -1009,
    NSURLErrorBadServerResponse = -1011,
    NSURLErrorDataLengthExceedsMaximum = -1103,  ///< past VelkoraSettings::maximumReplyBytes
    NSURLErrorSecureConnectionFailed = -1200,
    NSURLErrorServerCertificateUntrusted = -1202,
};

/// A reply whose HTTP status is outside 200-299; the code is that status. A domain of its own,
/// so an app tells a refused request from a transport failure.
inline constexpr const char* VelkoraHTTPStatusErrorDomain = "Velkora.HTTPStatusError";

/// The operation framework's own errors. The one an app meets is
/// VelkoraOperationErrorRequirementNotSatisfied: the call's record cannot be written (an amount
/// that is not finite or beyond 64 bits, a text that is not UTF-8), so nothing was sent.
/// VelkoraOperationErrorUnknown is a step that failed without saying why. The others wrap the
/// error of another step, and the library reports that error instead.
inline constexpr const char* VelkoraOperationErrorDomain = "Velkora.OperationError";
/// Codes in VelkoraOperationErrorDomain.
enum VelkoraOperationErrorCode : std::int64_t {
    VelkoraOperationErrorRequirementNotSatisfied = 0,
    VelkoraOperationErrorUnknown = 1,
    VelkoraOperationErrorFailedDependency = 2,
    VelkoraOperationErrorCancelledDependency = 3,
    VelkoraOperationErrorFailedDependencies = 4,
    VelkoraOperationErrorCancelledDependencies = 5,
    VelkoraOperationErrorCancelledParent = 6,
};

/// The HTTP client could not make a request from what it was given, and sent nothing. An app
/// meets VelkoraHTTPClientErrorInvalidHeaderField when the main bundle information of
/// VelkoraSettings holds a line break or NUL, which would end up in the User-Agent field.
inline constexpr const char* VelkoraHTTPClientErrorDomain = "VelkoraPlatform.HTTPClientError";
/// Codes in VelkoraHTTPClientErrorDomain.
enum VelkoraHTTPClientErrorCode : std::int64_t {
    VelkoraHTTPClientErrorParameterEncodingFailed = 1,
    VelkoraHTTPClientErrorInvalidHeaderField = 2,
};

/// The error of every track call and getIncentive in a forked child (see VelkoraSDK).
inline constexpr const char* VelkoraForkedChildErrorDomain = "Velkora.ForkedChildError";
inline constexpr std::int64_t VelkoraForkedChildErrorCode = 1;

/// An error as it reaches the app: domain, code and user info.
class VELKORA_EXPORT NSError {
public:
    NSError() = default;
    NSError(std::string domain, std::int64_t code, std::map<std::string, std::string> userInfo = {})
        : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const std::map<std::string, std::string>& userInfo() const noexcept { return userInfo_; }

    /// The text under NSLocalizedDescriptionKey, else
    /// "The operation couldn’t be completed. (<domain> error <code>.)".
    std::string localizedDescription() const;

    friend bool operator==(const NSError&, const NSError&) = default;

private:
    std::string domain_;
    std::int64_t code_ = 0;
    std::map<std::string, std::string> userInfo_;
};

}  // namespace velkora
