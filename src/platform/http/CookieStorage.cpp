#include "platform/http/CookieStorage.hpp"

#include "platform/http/TransferEngine.hpp"

#include <curl/curl.h>

namespace velkora::platform {

std::shared_ptr<CookieStorage> CookieStorage::make() {
    ensureTransportInitialized();
    CURLSH* share = curl_share_init();
    if (!share) return nullptr;
    // Only the network thread uses the handle, so it needs no lock functions.
    if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
        curl_share_cleanup(share);
        return nullptr;
    }
    return std::make_shared<CookieStorage>(Passkey(), share);
}

CookieStorage::~CookieStorage() {
    // The last transfer that used the cookies has ended: each one holds them until then.
    curl_share_cleanup(static_cast<CURLSH*>(handle_));
}

}  // namespace velkora::platform
