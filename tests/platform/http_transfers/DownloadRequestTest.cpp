// Downloads against the HTTPS stub services: the body streams into a file beside its
// destination and replaces what is there only once it has arrived completely.
#include "TransferTestHelpers.hpp"

#include "platform/http/FileTransferError.hpp"
#include "platform/notifications/NotificationCenter.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace velkora::testing {
namespace {

using platform::DownloadDestination;
using platform::DownloadRequest;
using platform::FileTransferError;
using platform::HTTPMethod;
using platform::URLError;
using platform::URLString;

// Both options on. By the rows of the unwritable-destination test, the first lets missing folders
// be made and the second lets an existing file be removed.
DownloadDestination::Options replacing() { return {true, true}; }

// Builds a destination rule that ignores the response and always names the same file and options;
// the path is moved into the lambda.
platform::DownloadDestinationRule to(fs::path file, DownloadDestination::Options options = replacing()) {
    return [file = std::move(file), options](const platform::HTTPURLResponse&) {
        return DownloadDestination{file, options};
    };
}

// Returns null when there is no error, or when the error is not a FileTransferError.
const FileTransferError* fileError(const platform::DownloadResponse& outcome) {
    return outcome.error ? outcome.error->as<FileTransferError>() : nullptr;
}

using DownloadRequestTest = TransferTest;

TEST_F(DownloadRequestTest, BodyLandsAtItsDestinationMakingFoldersAndReplacingTheOldFile) {
    // A body of 3 MiB plus 17 bytes, so its size is not a round number.
    const std::string body = pattern(3 * 1024 * 1024 + 17);
    services_.reply("/file", StubReply::text(200, body, "application/octet-stream"));
    const auto folder = files_.path() / "a" / "b";
    const auto target = folder / "file.bin";

    // The first pass must create the folders a/b. The second pass finds the first pass's file,
    // rewritten with old content, and must replace it.
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "a file was there" : "no folder yet");
        if (existing) writeFile(target, "the old content");
        auto request = session_->download(URLString(services_.url("/file")), HTTPMethod::get, {}, to(target));
        // Passing false asks for no read-back of the stored bytes, which is why data stays empty
        // below.
        const auto outcome = awaitDownload(request, false, queue_);

        ASSERT_FALSE(outcome.error) << outcome.error->bridged().localizedDescription();
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->statusCode(), 200);
        EXPECT_EQ(outcome.fileURL, target);
        EXPECT_FALSE(outcome.data);  // the body is never read back into memory
        EXPECT_EQ(readFile(target), body);
        // Nothing else is left beside it.
        EXPECT_EQ(entries(folder), std::vector<std::string>{"file.bin"});
    }
}

TEST_F(DownloadRequestTest, AFailedOrCancelledDownloadLeavesTheOldFileAsItWas) {
    const auto folder = files_.path() / "keep";
    const auto target = folder / "file.json";
    struct Row {
        const char* name;
        StubReply reply;
        bool cancel;
    };
    const std::string body = pattern(256 * 1024);
    // The truncated row keeps half of the 256 KiB body. The cancel row stalls, so the request is
    // still open when it is cancelled.
    const std::vector<Row> rows = {
        {"truncated body", StubReply::truncated(200, body, body.size() / 2), false},
        {"dropped connection", StubReply::drop(), false},
        {"reset connection", StubReply::reset(), false},
        {"cancelled while waiting", StubReply::stall(), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The old content is written again for every row, so each row is checked against a known
        // file.
        writeFile(target, "the old content");
        services_.reply("/failing", row.reply);
        // services_ keeps the requests of earlier rows on the same path, so the count is taken
        // first. The cancel waits until the server has seen this row's request, so it hits a
        // download already in flight.
        const auto before = services_.requests("/failing").size();
        auto request = session_->download(URLString(services_.url("/failing")), HTTPMethod::get, {}, to(target));
        if (row.cancel) {
            ASSERT_TRUE(services_.waitForRequests("/failing", before + 1));
            request->cancel();
        }
        const auto outcome = awaitDownload(request, false, queue_);

        ASSERT_TRUE(outcome.error);
        // Only the cancel row checks a specific code; the other rows only need some error.
        if (row.cancel) EXPECT_EQ(urlCode(outcome.error), URLError::cancelled);
        EXPECT_FALSE(outcome.fileURL);
        EXPECT_EQ(readFile(target), "the old content");
        // No partial temporary file is left beside the target.
        EXPECT_EQ(entries(folder), std::vector<std::string>{"file.json"});
    }
}

TEST_F(DownloadRequestTest, AnyStatusIsStoredAndAnEmptyBodyMakesAnEmptyFile) {
    services_.reply("/missing", StubReply::json(404, R"({"error":"not here"})"));
    services_.reply("/nothing", StubReply::empty(204));

    auto missing = session_->download(URLString(services_.url("/missing")), HTTPMethod::get, {},
                                      to(files_.path() / "missing.json"));
    // true asks for the stored bytes to be read back into data. A 404 still counts as a success:
    // no error, and the body is written.
    const auto stored = awaitDownload(missing, true, queue_);
    ASSERT_FALSE(stored.error);
    EXPECT_EQ(stored.response->statusCode(), 404);
    EXPECT_EQ(readFile(files_.path() / "missing.json"), R"({"error":"not here"})");
    ASSERT_TRUE(stored.data);  // asked for with the stored bytes
    EXPECT_EQ(text(*stored.data), R"({"error":"not here"})");

    // The 204 reply has no body, so the old file must become an empty one. Its data is an empty
    // Data, not an absent one.
    writeFile(files_.path() / "nothing.bin", "old");
    auto nothing = session_->download(URLString(services_.url("/nothing")), HTTPMethod::get, {},
                                      to(files_.path() / "nothing.bin"));
    const auto empty = awaitDownload(nothing, true, queue_);
    ASSERT_FALSE(empty.error);
    EXPECT_EQ(empty.response->statusCode(), 204);
    EXPECT_TRUE(fs::exists(files_.path() / "nothing.bin"));
    EXPECT_EQ(fs::file_size(files_.path() / "nothing.bin"), 0u);
    EXPECT_EQ(empty.data, platform::Data());
}

TEST_F(DownloadRequestTest, DestinationsThatCannotBeWrittenEndWithAFileError) {
    services_.reply("/file", StubReply::text(200, "new content"));
    writeFile(files_.path() / "taken.txt", "kept");
    writeFile(files_.path() / "plain-file", "a file, not a folder");
    fs::create_directories(files_.path() / "a-folder");
    struct Row {
        const char* name;
        fs::path target;
        DownloadDestination::Options options;
        FileTransferError::Kind kind;
    };
    // Each row maps a blocked destination to its kind: keeping an existing file, refusing to make
    // folders, a parent path that is a plain file, or a folder at the target.
    const std::vector<Row> rows = {
        {"file there, not to be removed", files_.path() / "taken.txt", {true, false}, FileTransferError::cannotMoveFile},
        {"folder missing, not to be made", files_.path() / "none" / "x.txt", {false, true},
         FileTransferError::cannotWriteFile},
        {"folder cannot be made", files_.path() / "plain-file" / "x.txt", replacing(),
         FileTransferError::cannotCreateDirectory},
        {"a folder at the destination", files_.path() / "a-folder", replacing(), FileTransferError::cannotMoveFile},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto request =
            session_->download(URLString(services_.url("/file")), HTTPMethod::get, {}, to(row.target, row.options));
        const auto outcome = awaitDownload(request, false, queue_);
        const auto* error = fileError(outcome);
        ASSERT_NE(error, nullptr) << (outcome.error ? outcome.error->bridged().localizedDescription() : "no error");
        EXPECT_EQ(error->kind(), row.kind);
        EXPECT_EQ(outcome.error->bridged().domain(), FileTransferError::domain);
        EXPECT_FALSE(outcome.fileURL);
    }
    // After all rows, the originals are untouched and nothing else was created under files_: no
    // x.txt, no "none" folder, no temporary files.
    EXPECT_EQ(readFile(files_.path() / "taken.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(files_.path() / "a-folder"));
    EXPECT_EQ(entries(files_.path()), (std::vector<std::string>{"a-folder", "plain-file", "taken.txt"}));
}

TEST_F(DownloadRequestTest, ADestinationThatChangesWhileTheBodyArrivesGetsTheFile) {
    services_.reply("/file", StubReply::text(200, pattern(100 * 1024)));
    const auto first = files_.path() / "first" / "file.bin";
    const auto second = files_.path() / "second" / "renamed.bin";
    std::atomic<int> asked{0};
    // The rule is asked more than once. The first call names first and every later call names
    // second, so the file must follow the latest answer.
    auto request = session_->download(URLString(services_.url("/file")), HTTPMethod::get, {},
                                      [&](const platform::HTTPURLResponse& response) {
                                          EXPECT_EQ(response.statusCode(), 200);
                                          return DownloadDestination{++asked == 1 ? first : second, replacing()};
                                      });
    const auto outcome = awaitDownload(request, false, queue_);
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(asked.load(), 2);  // when the body began, and when it was complete
    EXPECT_EQ(outcome.fileURL, second);
    EXPECT_EQ(readFile(second), pattern(100 * 1024));
    // Nothing is left in the first destination's folder.
    EXPECT_TRUE(entries(first.parent_path()).empty());
}

TEST_F(DownloadRequestTest, WithoutADestinationTheFileStaysInTheTemporaryFolder) {
    services_.reply("/file", StubReply::text(200, "kept in the scratch folder"));
    auto request = session_->download(URLString(services_.url("/file")));
    const auto outcome = awaitDownload(request);  // on the main queue
    ASSERT_FALSE(outcome.error);
    ASSERT_TRUE(outcome.fileURL);
    // With no rule, the file stays in scratch_, the folder the fixture gives the session for
    // temporary files.
    EXPECT_EQ(outcome.fileURL->parent_path(), scratch_.path());
    EXPECT_EQ(readFile(*outcome.fileURL), "kept in the scratch folder");
}

TEST_F(DownloadRequestTest, ParametersAndHeadersAreSentAsForADataRequest) {
    services_.reply("/search", StubReply::json(200, "[]"));
    // The fuller overload takes parameters, an encoding, headers and a rule. The body must go out
    // as JSON with its Content-Type, the same as for a data request.
    auto request = session_->download(URLString(services_.url("/search")), HTTPMethod::post, {{"q", "shoes"}},
                                      *platform::JSONEncoding::shared(), {{"X-Trace", "7"}},
                                      to(files_.path() / "result.json"));
    const auto outcome = awaitDownload(request, false, queue_);
    ASSERT_FALSE(outcome.error);
    const auto received = services_.requests("/search");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].body, R"({"q":"shoes"})");
    EXPECT_EQ(received[0].header("Content-Type"), "application/json");
    EXPECT_EQ(received[0].header("X-Trace"), "7");
    EXPECT_EQ(readFile(files_.path() / "result.json"), "[]");
}

TEST_F(DownloadRequestTest, RequestsThatCannotBeMadeFailAtOnceWithoutTraffic) {
    auto badURL = session_->download(URLString("not a url"), HTTPMethod::get, {}, to(files_.path() / "x"));
    // A bad URL finishes the request before it is returned.
    EXPECT_EQ(badURL->state(), platform::Request::State::finished);
    EXPECT_EQ(urlCode(awaitDownload(badURL, false, queue_).error), URLError::badURL);

    // A header value with CR LF is refused before any connection is made.
    auto badHeader = session_->download(URLString(services_.url("/file")), HTTPMethod::get, {{"X-Bad", "a\r\nb"}},
                                        to(files_.path() / "x"));
    const auto outcome = awaitDownload(badHeader, false, queue_);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is<platform::HTTPClientError>());
    EXPECT_TRUE(services_.requests().empty());
    // The failed requests also wrote nothing to disk.
    EXPECT_TRUE(entries(files_.path()).empty());
}

TEST_F(DownloadRequestTest, NotificationsCarryTheTaskButNoBodyBytes) {
    services_.reply("/file", StubReply::text(200, "body"));
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> seen;  // name, had response bytes
    // The default centre is shared, so notifications are filtered by this request's id.
    std::atomic<std::uint64_t> watched{0};
    auto& centre = platform::NotificationCenter::defaultCenter();
    std::vector<platform::NotificationCenter::Token> tokens;
    for (const char* name : {platform::RequestNotification::didResume, platform::RequestNotification::didComplete}) {
        tokens.push_back(centre.addObserver(name, [&](const platform::Notification& n) {
            const auto* task = n.value<std::shared_ptr<platform::Request>>(platform::RequestNotification::taskKey);
            if (!task || !*task || (*task)->id() != watched.load()) return;
            std::lock_guard lock(mutex);
            seen.emplace_back(n.name, n.value<platform::Data>(platform::RequestNotification::responseDataKey) != nullptr);
        }));
    }
    // This session is made with false as its second argument and named paused. The request is
    // resumed only after watched holds its id, so its didResume is not filtered out.
    platform::Session paused(platform::Session::defaultHTTPHeaders(), false, scratch_.path());
    auto request = paused.download(URLString(services_.url("/file")), HTTPMethod::get, {}, to(files_.path() / "f"));
    watched = request->id();
    request->resume();
    ASSERT_FALSE(awaitDownload(request, false, queue_).error);
    // The observers are removed before seen is read, because their lambdas hold references to
    // these locals.
    for (const auto& token : tokens) centre.removeObserver(token);

    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, platform::RequestNotification::didResume);
    EXPECT_EQ(seen[1].first, platform::RequestNotification::didComplete);
    // A download's completion notification carries no response data key.
    EXPECT_FALSE(seen[1].second);
}

}  // namespace
}  // namespace velkora::testing
