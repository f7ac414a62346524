#pragma once

#include <velkora/VelkoraExport.h>

#include <cstdint>
#include <string>

namespace velkora {

class VelkoraErrorsAccess;

/// The failures the library detects itself. They reach the app through the delegate as
/// NSError objects.
class VELKORA_EXPORT VelkoraErrors {
public:
    /// The kinds, in their fixed order.
    enum class Case : std::int64_t {
        unknownError,
        noData,
        notConfigured,
        parseFailure,
        connection,
        operationCanceled,
        controlUser,
    };

    static VelkoraErrors unknownError() noexcept { return VelkoraErrors(Case::unknownError); }
    static VelkoraErrors noData() noexcept { return VelkoraErrors(Case::noData); }
    /// A call made before the library was configured; `functionName` names the call.
    static VelkoraErrors notConfigured(std::string functionName) {
        return VelkoraErrors(Case::notConfigured, std::move(functionName));
    }
    static VelkoraErrors parseFailure() noexcept { return VelkoraErrors(Case::parseFailure); }
    static VelkoraErrors connection() noexcept { return VelkoraErrors(Case::connection); }
    static VelkoraErrors operationCanceled() noexcept { return VelkoraErrors(Case::operationCanceled); }
    static VelkoraErrors controlUser() noexcept { return VelkoraErrors(Case::controlUser); }

    Case kind() const noexcept { return case_; }
    /// The payload of notConfigured; empty for every other kind.
    const std::string& functionName() const noexcept { return functionName_; }

    friend bool operator==(const VelkoraErrors&, const VelkoraErrors&) = default;

private:
    explicit VelkoraErrors(Case kind, std::string functionName = {}) noexcept
        : case_(kind), functionName_(std::move(functionName)) {}

    // The library's own code, domain and message of each kind; read inside the library only.
    std::int64_t code() const noexcept;
    std::string domain() const;
    std::string localizedDescription() const;
    friend class VelkoraErrorsAccess;

    Case case_;
    std::string functionName_;
};

}  // namespace velkora
