#include "platform/http/URL.hpp"

#include "platform/http/URLError.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>

namespace velkora::platform {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

}  // namespace

std::optional<URL> URL::parse(const std::string& text) {
    std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    if (text.find('\0') != std::string::npos) return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    URL url;
    auto absolute = part(handle.get(), CURLUPART_URL);
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    if (!absolute || !scheme) return std::nullopt;
    url.absoluteString_ = std::move(*absolute);
    url.scheme_ = std::move(*scheme);
    url.host_ = part(handle.get(), CURLUPART_HOST).value_or("");
    if (auto port = part(handle.get(), CURLUPART_PORT)) {
        try {
            url.port_ = std::stoi(*port);
        } catch (...) {
            return std::nullopt;
        }
    }
    url.path_ = part(handle.get(), CURLUPART_PATH).value_or("/");
    url.query_ = part(handle.get(), CURLUPART_QUERY);
    return url;
}

std::optional<URL> URL::string(const std::string& text) {
    // Every request parses the same few texts (its endpoint, the probe host): the last ones
    // this thread parsed are kept, as parsing goes through the transport's URL parser.
    struct Parsed {
        std::string text;
        std::optional<URL> url;
    };
    constexpr std::size_t kKept = 4;
    thread_local std::array<std::optional<Parsed>, kKept> kept;
    thread_local std::size_t next = 0;
    for (const auto& entry : kept) {
        if (entry && entry->text == text) return entry->url;
    }
    auto url = parse(text);
    kept[next] = Parsed{text, url};
    next = (next + 1) % kKept;
    return url;
}

URLResult URLString::asURL() const {
    if (auto url = URL::string(text_)) return *url;
    return Error(URLError(URLError::badURL, text_, "not an absolute URL"));
}

}  // namespace velkora::platform
