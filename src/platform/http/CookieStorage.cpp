#include "platform/http/CookieStorage.hpp"

#include "platform/http/TransferEngine.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string_view>

namespace velkora::platform {

namespace {

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// A cookie as the transport lists it: domain (with "#HttpOnly_" before it and a dot when it
// covers subdomains), subdomains "TRUE"/"FALSE", path, secure, expiry (0: session), name, value.
struct Listed {
    std::string_view fields[7];
    std::string host;
    std::string identity;
    std::uint64_t setAt = 0;
    bool drop = false;
};

bool split(std::string_view line, std::string_view (&fields)[7]) {
    for (std::size_t i = 0; i < 6; ++i) {
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) return false;
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    fields[6] = line;
    return true;
}

}  // namespace

std::shared_ptr<CookieStorage> CookieStorage::make(Limits limits) {
    ensureTransportInitialized();
    CURLSH* share = curl_share_init();
    if (!share) return nullptr;
    // Only the network thread uses the handle, so it needs no lock functions.
    if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
        curl_share_cleanup(share);
        return nullptr;
    }
    // Cookies are taken out through a handle of their own: the transport refuses cookies given
    // through a handle whose last reply already set as many as one reply may.
    CURL* editor = curl_easy_init();
    if (!editor || curl_easy_setopt(editor, CURLOPT_SHARE, share) != CURLE_OK) {
        if (editor) curl_easy_cleanup(editor);
        curl_share_cleanup(share);
        return nullptr;
    }
    return std::make_shared<CookieStorage>(Passkey(), share, editor, limits);
}

CookieStorage::~CookieStorage() {
    // The last transfer that used the cookies has ended: each one holds them until then.
    curl_easy_cleanup(static_cast<CURL*>(editor_));
    curl_share_cleanup(static_cast<CURLSH*>(handle_));
}

void CookieStorage::bound(const std::vector<std::string>& setNames) noexcept {
    // The transport keeps every cookie it is given and offers no limit of its own: the ones
    // past the limits are replaced by expired copies, which it then drops.
    try {
        CURL* easy = static_cast<CURL*>(editor_);
        curl_slist* list = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, &curl_slist_free_all);

        std::unordered_map<std::string, std::uint64_t> lastSet;  // name to its place in `setNames`
        for (std::size_t i = 0; i < setNames.size(); ++i) lastSet[lowercase(setNames[i])] = i;
        const auto now = static_cast<std::int64_t>(std::time(nullptr));

        std::vector<Listed> cookies;
        for (const curl_slist* item = list; item != nullptr; item = item->next) {
            Listed cookie;
            if (item->data == nullptr || !split(item->data, cookie.fields)) continue;
            std::int64_t expires = 0;
            const auto expiry = cookie.fields[4];
            std::from_chars(expiry.data(), expiry.data() + expiry.size(), expires);
            if (expires != 0 && expires <= now) continue;  // already gone for the transport
            std::string_view domain = cookie.fields[0];
            if (domain.starts_with("#HttpOnly_")) domain.remove_prefix(10);
            if (domain.starts_with('.')) domain.remove_prefix(1);
            // The transport tells cookies apart by these, ignoring case.
            cookie.host = lowercase(domain);
            const auto name = lowercase(cookie.fields[5]);
            cookie.identity = cookie.host + '\t' + std::string(cookie.fields[1]) + '\t' +
                              lowercase(cookie.fields[2]) + '\t' + name;
            if (const auto set = lastSet.find(name); set != lastSet.end()) {
                cookie.setAt = clock_ + 1 + set->second;
            } else if (const auto known = setAt_.find(cookie.identity); known != setAt_.end()) {
                cookie.setAt = known->second;
            } else {
                cookie.setAt = clock_;  // new, but not among the names seen: before those
            }
            cookie.drop = cookie.fields[5].size() + cookie.fields[6].size() > limits_.cookieBytes;
            cookies.push_back(std::move(cookie));
        }
        clock_ += setNames.size() + 1;

        // The most recently set first: each host keeps its first `perHost`, all hosts `total`.
        std::vector<Listed*> kept;
        kept.reserve(cookies.size());
        for (auto& cookie : cookies) {
            if (!cookie.drop) kept.push_back(&cookie);
        }
        std::sort(kept.begin(), kept.end(), [](const Listed* a, const Listed* b) {
            return a->host != b->host ? a->host < b->host : a->setAt > b->setAt;
        });
        for (std::size_t i = 0, run = 0; i < kept.size(); ++i) {
            run = i > 0 && kept[i]->host == kept[i - 1]->host ? run + 1 : 0;
            if (run >= limits_.perHost) kept[i]->drop = true;
        }
        std::erase_if(kept, [](const Listed* cookie) { return cookie->drop; });
        if (kept.size() > limits_.total) {
            std::sort(kept.begin(), kept.end(), [](const Listed* a, const Listed* b) { return a->setAt > b->setAt; });
            for (std::size_t i = limits_.total; i < kept.size(); ++i) kept[i]->drop = true;
        }

        setAt_.clear();
        std::string expired;
        for (const auto& cookie : cookies) {
            if (!cookie.drop) {
                setAt_.emplace(cookie.identity, cookie.setAt);
                continue;
            }
            // Same domain, path and name, so it takes the cookie's place, expired and empty.
            expired.assign(cookie.fields[0]);
            for (std::size_t i = 1; i < 4; ++i) (expired += '\t') += cookie.fields[i];
            ((expired += "\t1\t") += cookie.fields[5]) += '\t';
            curl_easy_setopt(easy, CURLOPT_COOKIELIST, expired.c_str());
        }
    } catch (...) {
        // No memory to look at the cookies: they are bounded after a later transfer.
    }
}

}  // namespace velkora::platform
