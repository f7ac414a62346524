/*
 * Builds HTTP requests for callers: it turns the URL into a URLRequest, merges the session's
 * default headers with the call's headers, rejects unsafe header fields and encodes any
 * parameters. It then makes a data, download, upload or multipart request whose options come from
 * the current settings plus the session's cookie storage, and resumes it when the session starts
 * requests immediately. A failure at any step does not throw; the caller gets a request that has
 * already finished with that error. Static helpers build the default Accept-Encoding,
 * Accept-Language and User-Agent values.
 */
#include "platform/http/Session.hpp"
#include "platform/http/TransferEngine.hpp"

#include "platform/device/Bundle.hpp"
#include "platform/device/UIDevice.hpp"
#include "platform/http/BodyStream.hpp"
#include "platform/http/CookieStorage.hpp"
#include "platform/http/DownloadRequest.hpp"
#include "platform/http/HTTPClientError.hpp"
#include "platform/http/MultipartUpload.hpp"
#include "platform/http/TemporaryFile.hpp"
#include "platform/http/UploadRequest.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

namespace velkora::platform {

namespace {

// Six languages keep the q-values between 1.0 and 0.5.
constexpr std::size_t kMaximumLanguages = 6;

bool isTokenCharacter(unsigned char c) {
    // Digits, letters and the listed symbols are the characters allowed in a header field name.
    if (c >= '0' && c <= '9') return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A field that would split the request or smuggle another field into it is refused.
std::optional<Error> validateHeaders(const HTTPHeaders& headers) {
    for (const auto& [name, value] : headers) {
        // An empty field name, or one with a space, colon or control character, is refused.
        if (name.empty() || !std::all_of(name.begin(), name.end(),
                                         [](char c) { return isTokenCharacter(static_cast<unsigned char>(c)); })) {
            return Error(
                HTTPClientError(HTTPClientError::invalidHeaderField, "the field name \"" + name + "\" is not a token"));
        }
        // The explicit length 3 puts the NUL into the search set; without it the literal would end
        // at the NUL.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return Error(HTTPClientError(HTTPClientError::invalidHeaderField,
                                         "the value of \"" + name + "\" holds a line break or NUL"));
        }
    }
    return std::nullopt;
}

// "17.4" gives "17.4.0"; parts that are not numbers count as 0.
std::string majorMinorPatch(const std::string& version) {
    long parts[3] = {0, 0, 0};
    std::size_t start = 0;
    for (int i = 0; i < 3 && start <= version.size(); ++i) {
        const auto dot = version.find('.', start);
        const auto component = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        char* end = nullptr;
        const long value = std::strtol(component.c_str(), &end, 10);
        // strtol reads a leading number, so "4b" counts as 4, while "b" or "-1" count as 0.
        parts[i] = (end != component.c_str() && value >= 0) ? value : 0;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

}  // namespace

const std::shared_ptr<Session>& Session::shared() {
    // Kept on the heap and never freed, so the returned reference stays valid through static
    // destruction at exit.
    static auto* session = new std::shared_ptr<Session>(std::make_shared<Session>());  // never destroyed
    return *session;
}

Session::Session(HTTPHeaders defaultHeaders, bool startRequestsImmediately, std::filesystem::path temporaryDirectory)
    : defaultHeaders_(std::move(defaultHeaders)),
      startRequestsImmediately_(startRequestsImmediately),
      temporaryDirectory_(temporaryDirectory.empty() ? systemTemporaryDirectory() : std::move(temporaryDirectory)),
      cookies_(CookieStorage::make()) {
    // Start the transport on the thread that makes the session (the app's first call), so its
    // exit handler is registered before any library thread initialises TLS.
    TransferEngine::shared();
}

TransferOptions Session::transferOptions() const {
    // Settings are read on every call, so a change in the settings affects only requests made
    // afterwards. All of the session's requests share one cookie storage.
    auto options = TransferOptions::fromSettings();
    options.cookies = cookies_;
    return options;
}

std::string Session::acceptEncoding() { return "gzip;q=1.0, deflate;q=0.5"; }

std::string Session::acceptLanguage(const std::vector<std::string>& languages) {
    std::string text;
    for (std::size_t i = 0; i < languages.size() && i < kMaximumLanguages; ++i) {
        if (!text.empty()) text += ", ";
        // Example: {"en", "fr"} gives "en;q=1.0, fr;q=0.9"; a seventh language and any after it
        // are dropped.
        const auto tenths = 10 - static_cast<int>(i);  // 1.0, 0.9, ... 0.5
        text += languages[i] + ";q=" + (tenths == 10 ? std::string("1.0") : "0." + std::to_string(tenths));
    }
    return text;
}

std::string Session::userAgent(const Bundle& mainBundle, const std::optional<Bundle>& libraryBundle,
                               const std::string& systemVersion) {
    // Without an info dictionary, the bare product name is used.
    if (!mainBundle.hasInfoDictionary()) return productName;
    auto entry = [&](std::string_view key) { return mainBundle.infoDictionaryValue(key).value_or("Unknown"); };
    std::optional<std::string> libraryVersion;
    if (libraryBundle) libraryVersion = libraryBundle->infoDictionaryValue("CFBundleShortVersionString");
    // The result has the form "App/1.2 (com.example; build:34; iOS 17.4.0) Product/5.0"; a missing
    // key reads "Unknown".
    const std::string product = libraryVersion ? std::string(productName) + "/" + *libraryVersion : "Unknown";
    return entry("CFBundleExecutable") + "/" + entry("CFBundleShortVersionString") + " (" +
           entry("CFBundleIdentifier") + "; build:" + entry("CFBundleVersion") + "; iOS " +
           majorMinorPatch(systemVersion) + ") " + product;
}

HTTPHeaders Session::defaultHTTPHeaders() {
    HTTPHeaders headers;
    headers.set("Accept-Encoding", acceptEncoding());
    // When there are no preferred languages, the Accept-Language header is left out rather than
    // sent empty.
    if (auto languages = acceptLanguage(preferredLanguages()); !languages.empty()) {
        headers.set("Accept-Language", std::move(languages));
    }
    headers.set("User-Agent", userAgent(Bundle::main(), Bundle::withIdentifier(std::string(Bundle::libraryIdentifier)),
                                        UIDevice::current().systemVersion()));
    return headers;
}

std::shared_ptr<DataRequest> Session::request(const URLConvertible& url, HTTPMethod method,
                                              const nlohmann::json& parameters, const ParameterEncoding& encoding,
                                              const HTTPHeaders& headers) {
    return makeDataRequest(url, method, &parameters, &encoding, headers);
}

std::shared_ptr<DataRequest> Session::request(const URLConvertible& url, HTTPMethod method,
                                              const HTTPHeaders& headers) {
    return makeDataRequest(url, method, nullptr, nullptr, headers);
}

std::shared_ptr<DataRequest> Session::makeDataRequest(const URLConvertible& url, HTTPMethod method,
                                                      const nlohmann::json* parameters,
                                                      const ParameterEncoding* encoding, const HTTPHeaders& headers) {
    auto made = url.asURL();
    // A URL that cannot be made gives a failed request with no URL request.
    if (!made.ok()) return DataRequest::failed(nullptr, *made.error());
    auto urlRequest = std::make_shared<URLRequest>(*made.url(), method, defaultHeaders_);
    // The call's headers override the session defaults with the same name.
    urlRequest->headers.update(headers);
    // Validation runs once the headers are merged, and again after encoding, because encoding can
    // add or change headers.
    if (auto error = validateHeaders(urlRequest->headers)) return DataRequest::failed(urlRequest, *error);
    if (encoding) {
        if (auto error = encoding->encode(*urlRequest, parameters)) return DataRequest::failed(urlRequest, *error);
        if (auto error = validateHeaders(urlRequest->headers)) return DataRequest::failed(urlRequest, *error);
    }
    auto request = DataRequest::make(std::move(urlRequest), transferOptions());
    // Otherwise the caller must call resume before anything is sent.
    if (startRequestsImmediately_) request->resume();
    return request;
}

std::shared_ptr<URLRequest> Session::makeURLRequest(const URLConvertible& url, HTTPMethod method,
                                                    const nlohmann::json* parameters,
                                                    const ParameterEncoding* encoding, const HTTPHeaders& headers,
                                                    std::optional<Error>& error) const {
    // Same steps as makeDataRequest, but it reports through the error parameter. The URL request
    // is returned even when a later step failed, and is null only when the URL could not be made.
    auto made = url.asURL();
    if (!made.ok()) {
        error = *made.error();
        return nullptr;
    }
    auto urlRequest = std::make_shared<URLRequest>(*made.url(), method, defaultHeaders_);
    urlRequest->headers.update(headers);
    error = validateHeaders(urlRequest->headers);
    // Parameters are encoded only when the headers passed validation.
    if (!error && encoding) {
        error = encoding->encode(*urlRequest, parameters);
        if (!error) error = validateHeaders(urlRequest->headers);
    }
    return urlRequest;
}

std::shared_ptr<DownloadRequest> Session::download(const URLConvertible& url, HTTPMethod method,
                                                   const nlohmann::json& parameters, const ParameterEncoding& encoding,
                                                   const HTTPHeaders& headers, DownloadDestinationRule destination) {
    std::optional<Error> error;
    auto urlRequest = makeURLRequest(url, method, &parameters, &encoding, headers, error);
    // A failed download keeps whatever URL request was built, possibly null.
    if (error) return DownloadRequest::failed(std::move(urlRequest), *error);
    auto request = DownloadRequest::make(std::move(urlRequest), transferOptions(),
                                         std::move(destination), temporaryDirectory_);
    if (startRequestsImmediately_) request->resume();
    return request;
}

std::shared_ptr<DownloadRequest> Session::download(const URLConvertible& url, HTTPMethod method,
                                                   const HTTPHeaders& headers, DownloadDestinationRule destination) {
    std::optional<Error> error;
    auto urlRequest = makeURLRequest(url, method, nullptr, nullptr, headers, error);
    if (error) return DownloadRequest::failed(std::move(urlRequest), *error);
    auto request = DownloadRequest::make(std::move(urlRequest), transferOptions(),
                                         std::move(destination), temporaryDirectory_);
    if (startRequestsImmediately_) request->resume();
    return request;
}

std::shared_ptr<UploadRequest> Session::upload(Data data, const URLConvertible& url, HTTPMethod method,
                                               const HTTPHeaders& headers) {
    std::optional<Error> error;
    auto urlRequest = makeURLRequest(url, method, nullptr, nullptr, headers, error);
    if (error) return UploadRequest::failed(std::move(urlRequest), *error);
    // The body is held in memory inside the URL request.
    urlRequest->httpBody = std::move(data);
    auto request = UploadRequest::make(std::move(urlRequest), transferOptions());
    if (startRequestsImmediately_) request->resume();
    return request;
}

std::shared_ptr<UploadRequest> Session::upload(const std::filesystem::path& fileURL, const URLConvertible& url,
                                               HTTPMethod method, const HTTPHeaders& headers) {
    std::optional<Error> error;
    auto urlRequest = makeURLRequest(url, method, nullptr, nullptr, headers, error);
    if (error) return UploadRequest::failed(std::move(urlRequest), *error);
    auto stream = FileBodyStream::open(fileURL, error);
    // When no stream is returned, the error left by open becomes the request's failure.
    if (!stream) return UploadRequest::failed(std::move(urlRequest), *error);
    // The file is read while it is sent, through the request's body stream.
    auto request = UploadRequest::make(std::move(urlRequest), transferOptions(), std::move(stream));
    if (startRequestsImmediately_) request->resume();
    return request;
}

std::shared_ptr<MultipartUpload> Session::upload(std::function<void(MultipartFormData&)> multipartFormData,
                                                 std::uint64_t usingThreshold, const URLConvertible& url,
                                                 HTTPMethod method, const HTTPHeaders& headers,
                                                 std::shared_ptr<DispatchQueue> queue,
                                                 std::function<void(const MultipartEncodingResult&)> encodingCompletion) {
    MultipartUpload::Job job;
    job.urlRequest = makeURLRequest(url, method, nullptr, nullptr, headers, job.failure);
    // A failed multipart job carries only its failure, never a partly built URL request.
    if (job.failure) job.urlRequest = nullptr;
    job.multipartFormData = std::move(multipartFormData);
    job.usingThreshold = usingThreshold;
    // The options are taken now, when the upload is requested, and not when encoding finishes.
    job.options = transferOptions();
    job.temporaryDirectory = temporaryDirectory_;
    job.startRequestsImmediately = startRequestsImmediately_;
    job.queue = std::move(queue);
    job.encodingCompletion = std::move(encodingCompletion);
    return MultipartUpload::start(std::move(job));
}

}  // namespace velkora::platform
