#pragma once

// Shared by the download, upload and multipart tests: a session that writes its temporary
// files into a folder of the test, and waits for the outcomes of the three kinds of request.

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/http/DownloadRequest.hpp"
#include "platform/http/MultipartUpload.hpp"
#include "platform/http/Session.hpp"
#include "platform/http/URLError.hpp"
#include "platform/http/UploadRequest.hpp"
#include "platform/http/HttpTestHelpers.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace velkora::testing {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

/// The names in `folder`, sorted; empty when it does not exist.
inline std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

/// `count` bytes that are not all alike, with NUL and line breaks among them.
inline std::string pattern(std::size_t count, unsigned seed = 7) {
    std::string bytes(count, '\0');
    unsigned state = seed;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

inline platform::Data data(const std::string& text) { return platform::Data(text.begin(), text.end()); }

template <class Outcome>
Outcome awaitFuture(std::future<Outcome>& future) {
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "no completion";
        return {};
    }
    return future.get();
}

inline platform::DownloadResponse awaitDownload(const std::shared_ptr<platform::DownloadRequest>& request,
                                                bool readBack = false,
                                                std::shared_ptr<platform::DispatchQueue> queue = nullptr) {
    auto promise = std::make_shared<std::promise<platform::DownloadResponse>>();
    auto future = promise->get_future();
    auto completion = [promise](const platform::DownloadResponse& outcome) { promise->set_value(outcome); };
    if (readBack) {
        request->responseData(std::move(queue), completion);
    } else {
        request->response(std::move(queue), completion);
    }
    return awaitFuture(future);
}

inline platform::DataResponse awaitUpload(const std::shared_ptr<platform::UploadRequest>& request,
                                          std::shared_ptr<platform::DispatchQueue> queue = nullptr) {
    auto promise = std::make_shared<std::promise<platform::DataResponse>>();
    auto future = promise->get_future();
    request->response(std::move(queue), [promise](const platform::DataResponse& outcome) { promise->set_value(outcome); });
    return awaitFuture(future);
}

/// The URL error code of `error`, or 0 when it is of another kind or absent.
inline std::int64_t urlCode(const std::optional<platform::Error>& error) {
    const auto* urlError = error ? error->as<platform::URLError>() : nullptr;
    return urlError ? urlError->code() : 0;
}

/// Stub services, a session whose temporary files go to `scratch_`, and a folder `files_`
/// for destinations and parts.
class TransferTest : public StubSessionTest {
protected:
    TempDir scratch_;
    TempDir files_;
    std::shared_ptr<platform::Session> session_ =
        std::make_shared<platform::Session>(platform::Session::defaultHTTPHeaders(), true, scratch_.path());
};

/// A stream of `total` bytes of `fill` that stops after `gateAt` bytes until open() is called;
/// reached() tells when a reader is waiting there.
class GatedStream {
public:
    GatedStream(std::size_t total, std::size_t gateAt, char fill = 'g')
        : buffer_(std::make_shared<Buffer>(total, gateAt, fill)),
          stream_(new std::istream(buffer_.get()), [buffer = buffer_](std::istream* stream) { delete stream; }) {}

    std::shared_ptr<std::istream> stream() const { return stream_; }
    bool waitUntilReached(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(buffer_->mutex);
        return buffer_->changed.wait_for(lock, timeout, [&] { return buffer_->reached; });
    }
    void open() {
        {
            std::lock_guard lock(buffer_->mutex);
            buffer_->open = true;
        }
        buffer_->changed.notify_all();
    }

private:
    struct Buffer : std::streambuf {
        Buffer(std::size_t total, std::size_t gateAt, char fill) : total(total), gateAt(gateAt), chunk(4096, fill) {}
        int_type underflow() override {
            if (given >= total) return traits_type::eof();
            if (given >= gateAt) {
                std::unique_lock lock(mutex);
                reached = true;
                changed.notify_all();
                changed.wait(lock, [&] { return open; });
            }
            const std::size_t limit = given < gateAt ? gateAt : total;
            const std::size_t count = std::min(chunk.size(), limit - given);
            given += count;
            setg(chunk.data(), chunk.data(), chunk.data() + count);
            return traits_type::to_int_type(chunk[0]);
        }
        const std::size_t total;
        const std::size_t gateAt;
        std::string chunk;
        std::size_t given = 0;
        std::mutex mutex;
        std::condition_variable changed;
        bool reached = false;
        bool open = false;
    };
    // The stream keeps its buffer alive, so the form may outlive this object.
    std::shared_ptr<Buffer> buffer_;
    std::shared_ptr<std::istream> stream_;
};

}  // namespace velkora::testing
