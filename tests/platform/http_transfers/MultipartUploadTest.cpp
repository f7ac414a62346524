// Multipart uploads: the form arrives byte for byte whether it was encoded in memory or
// through a temporary file, the temporary file is gone afterwards, and a cancellation during
// the encoding sends nothing.
#include "TransferTestHelpers.hpp"

#include "platform/http/FileTransferError.hpp"
#include "platform/http/MultipartFormData.hpp"
#include "support/RawRequestRecorder.hpp"

#include <atomic>

namespace velkora::testing {
namespace {

using platform::FileTransferError;
using platform::HTTPMethod;
using platform::MultipartEncodingResult;
using platform::MultipartFormData;
using platform::MultipartUpload;
using platform::URLError;
using platform::URLString;

// Holds what the completion delivered, and whether it ran on the queue the upload was started with
// (the main queue when none was given).
struct Encoded {
    MultipartEncodingResult result;
    bool onExpectedQueue = false;
};

class MultipartUploadTest : public TransferTest {
protected:
    MultipartUploadTest() { writeFile(files_.path() / "photo.jpg", pattern(300 * 1024, 11)); }

    // A form with a part of each kind; the same bytes on every call.
    void fill(MultipartFormData& form) const {
        form.append(data("plain value"), "field");
        form.append(files_.path() / "photo.jpg", "photo");
        form.append(std::make_shared<std::istringstream>(pattern(64 * 1024, 5)), 64 * 1024, "log", "log.txt",
                    "text/plain");
    }

    // Starts an upload of `builder`'s form and returns a future of its encoding result.
    std::pair<std::shared_ptr<MultipartUpload>, std::future<Encoded>> start(
        std::function<void(MultipartFormData&)> builder, std::uint64_t threshold, const std::string& url,
        std::shared_ptr<platform::DispatchQueue> queue, platform::Session* session = nullptr) {
        // The promise is held by a shared pointer so that the completion lambda capturing it stays
        // copyable.
        auto promise = std::make_shared<std::promise<Encoded>>();
        auto future = promise->get_future();
        // A null queue means the main queue, so that is the queue the completion is checked
        // against.
        auto expected = queue ? queue : platform::DispatchQueue::main();
        // Without a session argument the fixture's session_ is used, and its temporary files go to
        // scratch_.
        auto upload = (session ? *session : *session_)
                          .upload(std::move(builder), threshold, URLString(url), HTTPMethod::post, {{"X-Form", "1"}},
                                  std::move(queue), [promise, expected](const MultipartEncodingResult& result) {
                                      promise->set_value(Encoded{result, expected->isCurrent()});
                                  });
        return {upload, std::move(future)};
    }

    RawRequestRecorder recorder_;
};

// Returns everything after boundary= up to the end of the header, so "multipart/form-data;
// boundary=B" gives "B"; returns empty when there is no boundary.
std::string boundaryOf(const std::string& contentType) {
    const std::string key = "boundary=";
    const auto at = contentType.find(key);
    return at == std::string::npos ? std::string() : contentType.substr(at + key.size());
}

TEST_F(MultipartUploadTest, TheFormArrivesByteForByteBelowAtAndAboveTheThreshold) {
    // A probe with its own random boundary supplies the length. Default boundaries have the form
    // velkora.boundary. plus 16 hex digits, so the length matches the upload's form.
    MultipartFormData probe;
    fill(probe);
    const auto length = probe.contentLength();
    struct Row {
        const char* name;
        std::uint64_t threshold;
        bool fromDisk;
    };
    // The rows expect an inclusive threshold: a form of exactly threshold bytes, or longer, goes
    // through a file, and only a strictly shorter form stays in memory. Threshold 0 puts every
    // form on disk.
    const std::vector<Row> rows = {
        {"shorter than the threshold: in memory", length + 1, false},
        {"exactly the threshold: through a file", length, true},
        {"longer than the threshold: through a file", length / 2, true},
        {"threshold 0: through a file", 0, true},
    };
    recorder_.reply(200, "stored");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Counted before each row so that exactly one new request per row is checked.
        const auto before = recorder_.requests().size();
        auto [upload, future] = start([this](MultipartFormData& f) { fill(f); }, row.threshold,
                                      recorder_.url("/form"), queue_);
        const auto encoded = awaitFuture(future);
        ASSERT_FALSE(encoded.result.error) << encoded.result.error->bridged().localizedDescription();
        ASSERT_TRUE(encoded.result.request);
        EXPECT_TRUE(encoded.onExpectedQueue);
        EXPECT_EQ(encoded.result.streamingFromDisk, row.fromDisk);
        EXPECT_EQ(encoded.result.streamFileURL.has_value(), row.fromDisk);
        if (row.fromDisk) EXPECT_EQ(encoded.result.streamFileURL->parent_path(), scratch_.path());
        EXPECT_EQ(upload->uploadRequest(), encoded.result.request);
        EXPECT_EQ(encoded.result.request->bodySize(), length);

        const auto outcome = awaitUpload(encoded.result.request, queue_);
        ASSERT_FALSE(outcome.error) << outcome.error->bridged().localizedDescription();
        EXPECT_EQ(text(*outcome.data), "stored");

        const auto received = recorder_.requests();
        ASSERT_EQ(received.size(), before + 1);
        const auto& request = received.back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/form");
        EXPECT_EQ(request.header("X-Form"), "1");
        const auto contentType = request.header("Content-Type").value_or("");
        EXPECT_EQ(contentType.rfind("multipart/form-data; boundary=", 0), 0u) << contentType;
        // The form is rebuilt with the boundary taken from the received header. fill yields the
        // same bytes every time, so this encoding is what should have arrived.
        MultipartFormData expected(boundaryOf(contentType));
        fill(expected);
        platform::Data expectedBytes;
        ASSERT_FALSE(expected.encode(expectedBytes));
        EXPECT_EQ(request.header("Content-Length"), std::to_string(length));
        EXPECT_TRUE(request.body == text(expectedBytes)) << "the form did not arrive as encoded";
        // After the response, the temporary file, if there was one, must already be deleted.
        EXPECT_TRUE(entries(scratch_.path()).empty()) << "a temporary file was left behind";
    }
}

TEST_F(MultipartUploadTest, CancellingWhileTheFormIsEncodedSendsNothing) {
    struct Row {
        const char* name;
        std::uint64_t threshold;
        // Builds the form; returns once the encoding is under way and may be cancelled.
        std::function<void(std::shared_ptr<MultipartUpload>&, std::future<Encoded>&)> run;
    };
    // Counts builder runs; each row's builder must run exactly once.
    std::atomic<int> filled{0};
    const std::vector<Row> rows = {
        {"while the form is filled", MultipartFormData::encodingMemoryThreshold,
         [&](std::shared_ptr<MultipartUpload>& upload, std::future<Encoded>& future) {
             // Shared with the builder, which may still be inside set_value() when the test goes on.
             auto inBuilder = std::make_shared<std::promise<void>>();
             // release stays on this stack and the builder holds only its shared future, so the
             // builder waits until the test has cancelled.
             std::promise<void> release;
             auto released = release.get_future().share();
             std::tie(upload, future) = start(
                 [&, released, inBuilder](MultipartFormData& f) {
                     ++filled;
                     fill(f);
                     inBuilder->set_value();
                     released.wait();
                 },
                 MultipartFormData::encodingMemoryThreshold, recorder_.url("/form"), queue_);
             // Cancel only once the builder has filled the form and is blocked, so the
             // cancellation lands in the middle of the encoding.
             inBuilder->get_future().wait();
             upload->cancel();
             // This lets the builder return; the upload must then notice the cancellation and make
             // no request.
             release.set_value();
         }},
        {"while the form is written to its file", 0,
         [&](std::shared_ptr<MultipartUpload>& upload, std::future<Encoded>& future) {
             // 2 MiB of data that blocks after 512 KiB, so the file writer stops midway with a
             // partial file on disk.
             auto gate = std::make_shared<GatedStream>(2 * 1024 * 1024, 512 * 1024);
             std::tie(upload, future) = start(
                 [&, gate](MultipartFormData& f) {
                     ++filled;
                     fill(f);
                     f.append(gate->stream(), 2 * 1024 * 1024, "big", "big.bin", "application/octet-stream");
                 },
                 0, recorder_.url("/form"), queue_);
             // Waits until the encoder is blocked at the gate, 512 KiB into the stream part.
             ASSERT_TRUE(gate->waitUntilReached());
             EXPECT_EQ(entries(scratch_.path()).size(), 1u);  // the file being written
             upload->cancel();
             // Opening the gate lets the writer go on, so it can observe the cancellation and
             // remove its file.
             gate->open();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::shared_ptr<MultipartUpload> upload;
        std::future<Encoded> future;
        row.run(upload, future);
        const auto encoded = awaitFuture(future);
        // A cancelled encoding reports URLError::cancelled and yields no request at all.
        EXPECT_EQ(urlCode(encoded.result.error), URLError::cancelled);
        EXPECT_FALSE(encoded.result.request);
        EXPECT_TRUE(upload->isCancelled());
        EXPECT_FALSE(upload->uploadRequest());
        // The partly written file from the second row must be gone too.
        EXPECT_TRUE(entries(scratch_.path()).empty());
    }
    EXPECT_EQ(filled.load(), 2);
    EXPECT_TRUE(recorder_.requests().empty());
}

TEST_F(MultipartUploadTest, CancellingDuringTheTransferCancelsTheUploadAndRemovesItsFile) {
    // The /form stub is set to stall, which keeps the upload in flight while it is cancelled.
    services_.reply("/form", StubReply::stall());
    // Threshold 0 streams from a file, so the test also checks that cancelling during the transfer
    // deletes that file.
    auto [upload, future] = start([this](MultipartFormData& f) { fill(f); }, 0, services_.url("/form"), queue_);
    const auto encoded = awaitFuture(future);
    ASSERT_TRUE(encoded.result.request);
    // Cancel only after the stub has received the request, so the transfer itself is interrupted.
    ASSERT_TRUE(services_.waitForRequests("/form", 1));
    upload->cancel();
    const auto outcome = awaitUpload(encoded.result.request, queue_);
    EXPECT_EQ(urlCode(outcome.error), URLError::cancelled);
    EXPECT_TRUE(entries(scratch_.path()).empty());
}

TEST_F(MultipartUploadTest, FormsThatCannotBeMadeFailWithoutTraffic) {
    std::atomic<int> filled{0};
    // A URL that cannot be made: the form is never filled; the answer comes on the main queue.
    auto [badURL, badURLFuture] = start([&](MultipartFormData&) { ++filled; }, 0, "https://", nullptr);
    const auto noURL = awaitFuture(badURLFuture);
    EXPECT_TRUE(noURL.onExpectedQueue);
    EXPECT_EQ(urlCode(noURL.result.error), URLError::badURL);
    EXPECT_EQ(filled.load(), 0);

    // A part that cannot be read, and a builder that throws.
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "builder throws" : "missing file");
        auto [upload, future] = start(
            [&, throws](MultipartFormData& f) {
                ++filled;
                f.append(data("x"), "x");
                if (throws) throw std::runtime_error("no form today");
                f.append(files_.path() / "missing.png", "photo");
            },
            0, recorder_.url("/form"), queue_);
        const auto encoded = awaitFuture(future);
        ASSERT_TRUE(encoded.result.error && encoded.result.error->is<FileTransferError>());
        EXPECT_FALSE(encoded.result.request);
        EXPECT_FALSE(upload->uploadRequest());
    }
    // Two builder runs in total, because the bad URL never reached its builder.
    EXPECT_EQ(filled.load(), 2);
    EXPECT_TRUE(recorder_.requests().empty());
    EXPECT_TRUE(entries(scratch_.path()).empty());
}

TEST_F(MultipartUploadTest, ASessionThatDoesNotStartRequestsLeavesTheUploadToTheCaller) {
    // A session built with false as its second argument hands back requests that are not started;
    // its temporary files also go to scratch_.
    platform::Session paused(platform::Session::defaultHTTPHeaders(), false, scratch_.path());
    recorder_.reply(201, "");
    auto [upload, future] = start([this](MultipartFormData& f) { fill(f); }, 0, recorder_.url("/form"), queue_, &paused);
    const auto encoded = awaitFuture(future);
    ASSERT_TRUE(encoded.result.request);
    // The request stays initialized, and nothing reaches the recorder until resume() is called.
    EXPECT_EQ(encoded.result.request->state(), platform::Request::State::initialized);
    EXPECT_TRUE(recorder_.requests().empty());
    encoded.result.request->resume();
    const auto outcome = awaitUpload(encoded.result.request, queue_);
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.response->statusCode(), 201);
    EXPECT_EQ(recorder_.requests().size(), 1u);
    // The temporary file is deleted too after the request the caller resumed has finished.
    EXPECT_TRUE(entries(scratch_.path()).empty());
}

}  // namespace
}  // namespace velkora::testing
