// Byte and file uploads against the HTTPS stub services: the body goes out exactly as given.
#include "TransferTestHelpers.hpp"

#include "platform/http/FileTransferError.hpp"

namespace velkora::testing {
namespace {

using platform::FileTransferError;
using platform::HTTPMethod;
using platform::URLError;
using platform::URLString;

using UploadRequestTest = TransferTest;

// The stub answers with 201 and the byte count it got, so the reply text alone shows whether the
// whole body arrived. Four rows, for bytes or a file and for POST, PUT or PATCH, all send one
// shared body.
TEST_F(UploadRequestTest, BytesAndFilesAreSentExactlyAsGiven) {
    services_.replyWith("/upload", [](const StubRequest& request) {
        return StubReply::text(201, "got " + std::to_string(request.body.size()));
    });
    // 70 * 1024 + 3 = 71683 bytes, so the size is not a whole number of kilobytes.
    const std::string bytes = pattern(70 * 1024 + 3);  // NUL bytes and line breaks included
    // The file rows read back the same bytes, so every row is checked against the single string
    // bytes.
    writeFile(files_.path() / "body.bin", bytes);

    struct Row {
        const char* name;
        // make builds a new request each time it is called. It captures bytes and the fixture
        // members by reference, and these outlive the loop.
        std::function<std::shared_ptr<platform::UploadRequest>()> make;
        const char* method;
    };
    const std::vector<Row> rows = {
        {"bytes, POST", [&] { return session_->upload(data(bytes), URLString(services_.url("/upload"))); }, "POST"},
        {"bytes, PUT",
         [&] { return session_->upload(data(bytes), URLString(services_.url("/upload")), HTTPMethod::put); }, "PUT"},
        {"file, POST",
         [&] { return session_->upload(files_.path() / "body.bin", URLString(services_.url("/upload"))); }, "POST"},
        {"file, PATCH",
         [&] {
             return session_->upload(files_.path() / "body.bin", URLString(services_.url("/upload")), HTTPMethod::patch);
         },
         "PATCH"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The stub's log keeps the requests of earlier rows, so each row counts from its own
        // starting size and expects exactly one more.
        const auto before = services_.requests("/upload").size();
        auto request = row.make();
        // bodySize is known as soon as upload returns and before anything is sent. For the file
        // rows it is the file size, 71683.
        EXPECT_EQ(request->bodySize(), bytes.size());
        const auto outcome = awaitUpload(request, queue_);
        // The bridged error's description is printed only when this assertion fails.
        ASSERT_FALSE(outcome.error) << outcome.error->bridged().localizedDescription();
        EXPECT_EQ(outcome.response->statusCode(), 201);
        EXPECT_EQ(text(*outcome.data), "got " + std::to_string(bytes.size()));

        const auto received = services_.requests("/upload");
        ASSERT_EQ(received.size(), before + 1);
        EXPECT_EQ(received.back().method, row.method);
        // Uses == inside EXPECT_TRUE so that a failure does not print 71683 bytes of binary
        // pattern.
        EXPECT_TRUE(received.back().body == bytes);
        // The header has to be the decimal count, here "71683".
        EXPECT_EQ(received.back().header("Content-Length"), std::to_string(bytes.size()));
        // No content type is made up for the bytes.
        EXPECT_FALSE(received.back().header("Content-Type"));
    }
}

TEST_F(UploadRequestTest, HeadersOfTheCallerGoWithTheBody) {
    services_.reply("/upload", StubReply::empty(204));
    // The fourth argument holds the caller's headers. The stub records them next to the body.
    auto request = session_->upload(data("{\"a\":1}"), URLString(services_.url("/upload")), HTTPMethod::post,
                                    {{"Content-Type", "application/json"}, {"X-Upload", "yes"}});
    const auto outcome = awaitUpload(request);  // main queue
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.response->statusCode(), 204);
    // A 204 reply with no body gives data equal to an empty Data.
    EXPECT_EQ(outcome.data, platform::Data());
    const auto received = services_.requests("/upload");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, "{\"a\":1}");
    EXPECT_EQ(received[0].header("Content-Type"), "application/json");
    EXPECT_EQ(received[0].header("X-Upload"), "yes");
    // header returns something that tests as true when present. The session adds its default
    // headers to the caller's own.
    EXPECT_TRUE(received[0].header("User-Agent"));  // the session's own headers too
}

// Each row is rejected inside upload itself: the request is already finished when it comes back,
// and the stub's log stays empty.
TEST_F(UploadRequestTest, UploadsThatCannotBeMadeFailWithoutTraffic) {
    // The folder exists, so that row tests a path that is present but cannot be read as a file.
    // The row named missing tests a path that is not there.
    fs::create_directories(files_.path() / "folder");
    struct Row {
        const char* name;
        std::function<std::shared_ptr<platform::UploadRequest>()> make;
        bool fileError;
    };
    const std::vector<Row> rows = {
        {"bad URL", [&] { return session_->upload(data("x"), URLString("https://")); }, false},
        {"missing file",
         [&] { return session_->upload(files_.path() / "missing.bin", URLString(services_.url("/upload"))); }, true},
        {"a folder as the file",
         [&] { return session_->upload(files_.path() / "folder", URLString(services_.url("/upload"))); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto request = row.make();
        EXPECT_EQ(request->state(), platform::Request::State::finished);
        const auto outcome = awaitUpload(request, queue_);
        ASSERT_TRUE(outcome.error);
        // File problems show up as FileTransferError with the kind cannotReadFile. Only the URL
        // row gives a URLError.
        if (row.fileError) {
            ASSERT_TRUE(outcome.error->is<FileTransferError>());
            EXPECT_EQ(outcome.error->as<FileTransferError>()->kind(), FileTransferError::cannotReadFile);
        } else {
            EXPECT_EQ(urlCode(outcome.error), URLError::badURL);
        }
        EXPECT_FALSE(outcome.response);
    }
    // Called with no path, requests() covers the whole log, so no row may have reached the server
    // at all.
    EXPECT_TRUE(services_.requests().empty());
}

TEST_F(UploadRequestTest, AFileThatShrinksBeforeItIsSentEndsWithTheFilesError) {
    services_.reply("/upload", StubReply::empty(204));
    writeFile(files_.path() / "body.bin", pattern(256 * 1024));
    // The request is made on its own Session and sends nothing until resume() is called, which
    // leaves room to change the file between creation and sending.
    platform::Session paused(platform::Session::defaultHTTPHeaders(), false, scratch_.path());
    auto request = paused.upload(files_.path() / "body.bin", URLString(services_.url("/upload")));
    // The size is taken when the request is created: 256 * 1024 = 262144 bytes.
    EXPECT_EQ(request->bodySize(), 256u * 1024);
    // The file now holds 1000 of the 262144 bytes it announced. The upload must end with the file
    // error, not with a short body sent as if it were whole.
    fs::resize_file(files_.path() / "body.bin", 1000);
    request->resume();
    const auto outcome = awaitUpload(request, queue_);
    ASSERT_TRUE(outcome.error);
    const auto* error = outcome.error->as<FileTransferError>();
    ASSERT_NE(error, nullptr) << outcome.error->bridged().localizedDescription();
    EXPECT_EQ(error->kind(), FileTransferError::cannotReadFile);
}

TEST_F(UploadRequestTest, CancellingDuringTheTransferEndsWithCancelled) {
    // A stalled reply keeps the transfer open, so the cancel happens while the upload is under
    // way.
    services_.reply("/upload", StubReply::stall());
    writeFile(files_.path() / "body.bin", pattern(10 * 1024));
    for (const bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "file" : "bytes");
        const auto before = services_.requests("/upload").size();
        auto request = fromFile ? session_->upload(files_.path() / "body.bin", URLString(services_.url("/upload")))
                                : session_->upload(data("bytes"), URLString(services_.url("/upload")));
        // The cancel waits until the stub has logged this row's request, so it hits a request that
        // has already reached the server.
        ASSERT_TRUE(services_.waitForRequests("/upload", before + 1));
        request->cancel();
        const auto outcome = awaitUpload(request, queue_);
        // Both body sources report URLError::cancelled and give no response.
        EXPECT_EQ(urlCode(outcome.error), URLError::cancelled);
        EXPECT_FALSE(outcome.response);
    }
}

}  // namespace
}  // namespace velkora::testing
