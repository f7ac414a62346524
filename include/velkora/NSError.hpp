#pragma once

#include <velkora/VelkoraExport.h>

#include <cstdint>
#include <map>
#include <string>

namespace velkora {

/// Key of the localized description in an error's user info.
inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";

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
