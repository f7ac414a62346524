#pragma once

#include "platform/http/DownloadDestination.hpp"
#include "platform/http/HTTPHeaders.hpp"
#include "platform/http/HTTPMethod.hpp"
#include "platform/http/ParameterEncoding.hpp"
#include "platform/http/Request.hpp"
#include "platform/http/URL.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkora::platform {

class Bundle;
class CookieStorage;
class DispatchQueue;
class DownloadRequest;
class MultipartFormData;
class MultipartUpload;
class UploadRequest;
struct MultipartEncodingResult;

/// Makes HTTP requests with a set of default header fields. Every session shares the one
/// transfer engine of the process, so kept-alive connections are reused across sessions.
///
/// A request reads the time limit, the CA file and the reply size limit from the settings
/// when it is made. A session keeps the cookies its replies set, in memory, for its own life,
/// and sends each back only to the hosts it belongs to.
class Session {
public:
    /// The shared session; made on first use from the settings then in force, never destroyed.
    static const std::shared_ptr<Session>& shared();

    /// Downloads without a destination and forms too long for memory go into
    /// `temporaryDirectory` (empty: the system's folder for temporary files).
    explicit Session(HTTPHeaders defaultHeaders = defaultHTTPHeaders(), bool startRequestsImmediately = true,
                     std::filesystem::path temporaryDirectory = {});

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
    /// Where downloads without a destination and forms encoded to disk are written.
    const std::filesystem::path& temporaryDirectory() const noexcept { return temporaryDirectory_; }

    /// A data request for `url` with `method`; `headers` are added to the default ones and
    /// `encoding` puts `parameters` into the request. Started at once when the session starts
    /// requests immediately. When the URL cannot be made or the parameters cannot be encoded,
    /// the request sends nothing and has already finished with that error.
    std::shared_ptr<DataRequest> request(const URLConvertible& url, HTTPMethod method, const nlohmann::json& parameters,
                                         const ParameterEncoding& encoding, const HTTPHeaders& headers = {});
    /// The same without parameters: no body.
    std::shared_ptr<DataRequest> request(const URLConvertible& url, HTTPMethod method = HTTPMethod::get,
                                         const HTTPHeaders& headers = {});

    /// A download: made as a data request is, but the reply body is written to a file as it
    /// arrives and put where `destination` says once complete (see DownloadRequest). Without
    /// a rule the file stays in the temporary folder.
    std::shared_ptr<DownloadRequest> download(const URLConvertible& url, HTTPMethod method,
                                              const nlohmann::json& parameters, const ParameterEncoding& encoding,
                                              const HTTPHeaders& headers, DownloadDestinationRule destination);
    /// The same without parameters.
    std::shared_ptr<DownloadRequest> download(const URLConvertible& url, HTTPMethod method = HTTPMethod::get,
                                              const HTTPHeaders& headers = {},
                                              DownloadDestinationRule destination = nullptr);

    /// An upload of `data` as the body, exactly as given; no parameters, no encoding.
    std::shared_ptr<UploadRequest> upload(Data data, const URLConvertible& url, HTTPMethod method = HTTPMethod::post,
                                          const HTTPHeaders& headers = {});
    /// An upload of the file at `fileURL` as the body, read while it is sent. A file that
    /// cannot be opened makes a request that has failed with that error.
    std::shared_ptr<UploadRequest> upload(const std::filesystem::path& fileURL, const URLConvertible& url,
                                          HTTPMethod method = HTTPMethod::post, const HTTPHeaders& headers = {});
    /// An upload of a multipart form. The URL and the headers are checked at once; then, on the
    /// client's encoding queue, an empty form is filled by `multipartFormData`, "Content-Type"
    /// is set to the form's, and the form is encoded in memory when its length is below
    /// `usingThreshold`, else into a temporary file that is removed once the upload has ended.
    /// Then the upload is made (started when this session starts requests immediately) and
    /// `encodingCompletion` is called exactly once on `queue` (the main queue when null). When
    /// the URL cannot be made, the form is never filled. Forms are filled and encoded one at a
    /// time, so a form callback must not wait for another form.
    std::shared_ptr<MultipartUpload> upload(std::function<void(MultipartFormData&)> multipartFormData,
                                            std::uint64_t usingThreshold, const URLConvertible& url,
                                            HTTPMethod method, const HTTPHeaders& headers,
                                            std::shared_ptr<DispatchQueue> queue,
                                            std::function<void(const MultipartEncodingResult&)> encodingCompletion);

private:
    std::shared_ptr<DataRequest> makeDataRequest(const URLConvertible& url, HTTPMethod method,
                                                 const nlohmann::json* parameters, const ParameterEncoding* encoding,
                                                 const HTTPHeaders& headers);

    // The URL request of a download or upload, or the error that keeps it from being made.
    std::shared_ptr<URLRequest> makeURLRequest(const URLConvertible& url, HTTPMethod method,
                                               const nlohmann::json* parameters, const ParameterEncoding* encoding,
                                               const HTTPHeaders& headers, std::optional<Error>& error) const;

    // The settings in force with this session's cookies.
    TransferOptions transferOptions() const;

    const HTTPHeaders defaultHeaders_;
    const bool startRequestsImmediately_;
    const std::filesystem::path temporaryDirectory_;
    const std::shared_ptr<CookieStorage> cookies_;
};

}  // namespace velkora::platform
