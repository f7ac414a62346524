// The transport refusing to take a transfer: a program of its own, because it replaces
// curl_multi_add_handle for the whole process. The refused request ends once, with the
// unknown URL error, its handles freed once and never read again (AddressSanitizer sees a read
// of the freed transfer), and the next request goes out.
#include "platform/http/HttpTestHelpers.hpp"

#include <curl/curl.h>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

namespace {

std::atomic<int> gRefusals{0};  // how many of the next additions are refused
std::mutex gMutex;
std::set<CURL*> gRefused;  // handles refused and not cleaned up yet; guarded by gMutex
std::atomic<int> gRefusedCleanups{0};

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
    static const auto real = next<CURLMcode (*)(CURLM*, CURL*)>("curl_multi_add_handle");
    for (int left = gRefusals.load(); left > 0;) {
        if (gRefusals.compare_exchange_weak(left, left - 1)) {
            std::lock_guard lock(gMutex);
            gRefused.insert(easy);
            return CURLM_OUT_OF_MEMORY;
        }
    }
    return real(multi, easy);
}

extern "C" void curl_easy_cleanup(CURL* easy) {
    static const auto real = next<void (*)(CURL*)>("curl_easy_cleanup");
    {
        std::lock_guard lock(gMutex);
        if (gRefused.erase(easy) != 0) ++gRefusedCleanups;
    }
    real(easy);
}

namespace velkora::testing {
namespace {

using platform::Session;
using platform::URLString;

class TransferStartFailure : public StubSessionTest {};

TEST_F(TransferStartFailure, ARefusedTransferEndsOnceAndTheNextGoesOut) {
    services_.reply("/refused", StubReply::json(200, R"([1])"));
    const auto session = Session::shared();

    gRefusals = 1;
    const auto refused = awaitResponse(session->request(URLString(services_.url("/refused"))), queue_);
    EXPECT_EQ(gRefusals.load(), 0) << "the transport was never asked to take the transfer";
    EXPECT_EQ(urlErrorCode(refused), platform::URLError::unknown);
    EXPECT_EQ(gRefusedCleanups.load(), 1) << "the refused transfer's handle was not cleaned up exactly once";
    EXPECT_TRUE(services_.requests("/refused").empty());

    const auto next = awaitResponse(session->request(URLString(services_.url("/refused"))), queue_);
    ASSERT_FALSE(next.error.has_value());
    EXPECT_EQ(text(*next.data), "[1]");
    EXPECT_EQ(services_.requests("/refused").size(), 1u);
}

}  // namespace
}  // namespace velkora::testing
