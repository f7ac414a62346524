#include "platform/http/URL.hpp"

#include "platform/http/URLError.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <new>

namespace velkora::platform {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// The transport's parser says when it ran out of memory: that is no bad URL, and throws.
void throwIfOutOfMemory(CURLUcode code) {
    if (code == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
}

std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned int flags = 0) {
    char* text = nullptr;
    const auto code = curl_url_get(handle, which, &text, flags);
    throwIfOutOfMemory(code);
    if (code != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

}  // namespace

std::optional<URL> URL::parse(const std::string& text) {
    std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
    if (!handle) throw std::bad_alloc();
    if (text.find('\0') != std::string::npos) return std::nullopt;
    const auto code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    throwIfOutOfMemory(code);
    if (code != CURLUE_OK) return std::nullopt;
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
    // One cache for the process, not one per thread: a thread_local with a destructor has the
    // C library register one at the thread's first use, which ends the process without memory.
    constexpr std::size_t kKept = 4;
    struct Cache {
        std::mutex mutex;
        std::array<std::optional<Parsed>, kKept> kept;
        std::size_t next = 0;
    };
    static auto* cache = new Cache();  // never destroyed: library threads parse while the process exits
    {
        std::lock_guard lock(cache->mutex);
        for (const auto& entry : cache->kept) {
            if (entry && entry->text == text) return entry->url;
        }
    }
    auto url = parse(text);
    Parsed parsed{text, url};
    std::lock_guard lock(cache->mutex);
    cache->kept[cache->next] = std::move(parsed);
    cache->next = (cache->next + 1) % kKept;
    return url;
}

URLResult URLString::asURL() const {
    if (auto url = URL::string(text_)) return *url;
    return Error(URLError(URLError::badURL, text_, "not an absolute URL"));
}

}  // namespace velkora::platform
