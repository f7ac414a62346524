#pragma once

#include "platform/http/HTTPHeaders.hpp"
#include "platform/http/HTTPMethod.hpp"
#include "platform/http/ParameterEncoding.hpp"
#include "platform/http/Request.hpp"
#include "platform/http/URL.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkora::platform {

class Bundle;

/// Makes HTTP requests with a set of default header fields. Every session shares the one
/// transfer engine of the process, so kept-alive connections are reused across sessions.
///
/// A request reads the time limit and the CA file from the settings when it is made.
class Session {
public:
    /// The shared session; made on first use from the settings then in force, never destroyed.
    static const std::shared_ptr<Session>& shared();

    explicit Session(HTTPHeaders defaultHeaders = defaultHTTPHeaders(), bool startRequestsImmediately = true);

    /// "Accept-Encoding", "Accept-Language" and "User-Agent" as the current settings give them.
    static HTTPHeaders defaultHTTPHeaders();
    /// The encodings the client decodes: "gzip;q=1.0, deflate;q=0.5".
    static std::string acceptEncoding();
    /// The first six languages with falling quality: "en-US;q=1.0, fr-FR;q=0.9".
    static std::string acceptLanguage(const std::vector<std::string>& languages);
    /// "<executable>/<version> (<identifier>; build:<build>; iOS <major.minor.patch>)
    /// VelkoraHTTP/<library version>"; missing values read "Unknown"; a main bundle without an
    /// information dictionary gives "VelkoraHTTP" alone.
    static std::string userAgent(const Bundle& mainBundle, const std::optional<Bundle>& libraryBundle,
                                 const std::string& systemVersion);
    /// The product word of the client in "User-Agent".
    static constexpr const char* productName = "VelkoraHTTP";

    const HTTPHeaders& defaultHeaders() const noexcept { return defaultHeaders_; }
    bool startRequestsImmediately() const noexcept { return startRequestsImmediately_; }

    /// A data request for `url` with `method`; `headers` are added to the default ones and
    /// `encoding` puts `parameters` into the request. Started at once when the session starts
    /// requests immediately. When the URL cannot be made or the parameters cannot be encoded,
    /// the request sends nothing and has already finished with that error.
    std::shared_ptr<DataRequest> request(const URLConvertible& url, HTTPMethod method, const nlohmann::json& parameters,
                                         const ParameterEncoding& encoding, const HTTPHeaders& headers = {});
    /// The same without parameters: no body.
    std::shared_ptr<DataRequest> request(const URLConvertible& url, HTTPMethod method = HTTPMethod::get,
                                         const HTTPHeaders& headers = {});

private:
    std::shared_ptr<DataRequest> makeDataRequest(const URLConvertible& url, HTTPMethod method,
                                                 const nlohmann::json* parameters, const ParameterEncoding* encoding,
                                                 const HTTPHeaders& headers);

    const HTTPHeaders defaultHeaders_;
    const bool startRequestsImmediately_;
};

}  // namespace velkora::platform
