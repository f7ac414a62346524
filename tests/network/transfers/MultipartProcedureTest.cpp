// The multipart upload request operation: the form arrives byte for byte, its temporary file
// is gone afterwards, and a cancellation while the form is encoded sends nothing.
#include "TransfersTestSupport.hpp"

#include "network/VelkoraHTTPMultipartProcedure.hpp"
#include "network/VelkoraURLTaskInformationMultipart.hpp"
#include "platform/http/FileTransferError.hpp"
#include "platform/http/MultipartFormData.hpp"
#include "platform/http/URLError.hpp"
#include "support/RawRequestRecorder.hpp"

namespace transfertest {
namespace {

using platform::MultipartFormData;
using velkora::VelkoraDataPayloadResponse;
using velkora::VelkoraHTTPMultipartProcedure;
using velkora::VelkoraURLTaskInformationMultipart;

// Fixture that writes a 256 KiB file on construction, so the usual form always has a readable file
// part.
class MultipartProcedure : public TransfersTest {
protected:
    MultipartProcedure() { writeFile(files_.path() / "receipt.pdf", pattern(256 * 1024, 3)); }

    // The usual form: in-memory bytes, a file on disk, and a 32 KiB stream with its length, field
    // name, file name and content type; the same function fills the sent form and the one rebuilt
    // for comparison, so both stay in step.
    void fill(MultipartFormData& form) const {
        form.append(velkora::testing::data("acc-1"), "accountId");
        form.append(files_.path() / "receipt.pdf", "receipt");
        form.append(std::make_shared<std::istringstream>(pattern(32 * 1024, 9)), 32 * 1024, "notes", "notes.txt",
                    "text/plain");
    }

    // The threshold goes to the description; in the cancellation test 0 sends the form through a
    // temporary file in the session's scratch folder, and encodingMemoryThreshold is used for
    // encoding in memory.
    std::shared_ptr<VelkoraURLTaskInformationMultipart> description(
        std::uint64_t threshold, std::function<void(MultipartFormData&)> form = nullptr) {
        // Without a callback the usual form is used.
        if (!form) form = [this](MultipartFormData& f) { fill(f); };
        return std::make_shared<VelkoraURLTaskInformationMultipart>(
            endpoint(), std::move(form), threshold, platform::HTTPMethod::post,
            std::map<std::string, std::string>{{"X-Form", "receipt"}}, replyQueue_);
    }
    std::shared_ptr<VelkoraHTTPMultipartProcedure> operation(std::shared_ptr<VelkoraURLTaskInformationMultipart> task) {
        return std::make_shared<VelkoraHTTPMultipartProcedure>(std::move(task), transferSession_);
    }
    // Length of the usual form, built on a fresh form, used to pick thresholds just around it.
    std::uint64_t formLength() const {
        MultipartFormData form;
        fill(form);
        return form.contentLength();
    }
};

// Records on which queue the output is written.
class WatchedMultipartProcedure : public VelkoraHTTPMultipartProcedure {
public:
    using VelkoraHTTPMultipartProcedure::VelkoraHTTPMultipartProcedure;
    void setOutput(platform::PendingResult<VelkoraDataPayloadResponse> value) override {
        outputOnMainQueue = platform::DispatchQueue::main()->isCurrent();
        VelkoraHTTPMultipartProcedure::setOutput(std::move(value));
    }
    std::atomic<bool> outputOnMainQueue{false};
};

TEST_F(MultipartProcedure, TheFormArrivesByteForByteBelowAndAboveTheThreshold) {
    // The raw recorder keeps the exact body, boundary included, so the encoded bytes can be
    // compared.
    velkora::testing::RawRequestRecorder recorder;
    recorder.reply(200, "received");
    pointEndpointAt(recorder.hostPort());
    const auto length = formLength();
    // For a form of L bytes: L + 1, L itself, 1024 and 0, covering both sides of the threshold and
    // the case where they are equal.
    const std::uint64_t thresholds[] = {length + 1, length, 1024, 0};
    for (const auto threshold : thresholds) {
        SCOPED_TRACE("threshold " + std::to_string(threshold) + ", form " + std::to_string(length));
        const auto before = recorder.requests().size();
        auto op = operation(description(threshold));
        const auto end = nettest::run(op);
        ASSERT_FALSE(end.error) << end.error->bridged().localizedDescription();
        const auto output = op->output();
        ASSERT_TRUE(output.isReady() && output.value()->isSuccess());
        EXPECT_EQ(output.value()->value()->response->statusCode(), 200);
        EXPECT_EQ(text(*output.value()->value()->payload), "received");

        const auto received = recorder.requests();
        ASSERT_EQ(received.size(), before + 1);
        const auto& request = received.back();
        EXPECT_EQ(request.path, kPath);
        EXPECT_EQ(request.header("X-Form"), "receipt");
        const auto contentType = request.header("Content-Type").value_or("");
        const std::string prefix = "multipart/form-data; boundary=";
        // rfind with position 0 is a starts-with test.
        ASSERT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
        // Rebuilds the usual form with the boundary the request used, so the bytes must match
        // exactly.
        MultipartFormData expected(contentType.substr(prefix.size()));
        fill(expected);
        platform::Data bytes;
        // A false result from encode means no error.
        ASSERT_FALSE(expected.encode(bytes));
        EXPECT_TRUE(request.body == text(bytes)) << "the form did not arrive as encoded";
        // After every run the scratch folder is empty: the form's temporary file has been removed.
        EXPECT_TRUE(entries(scratch_.path()).empty()) << "a temporary file was left behind";
    }
}

TEST_F(MultipartProcedure, OutcomesOfFailuresAndOfCancellationsBeforeAndDuringTheTransfer) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        bool withDescription;
        std::function<void(MultipartFormData&)> form;  // null: the usual form
        StubReply reply;
        bool cancelBefore;
        bool cancelDuringTransfer;
        bool outputPending;
        std::function<bool(const platform::Error&)> expected;  // null: no error
        bool filled;
        bool sends;
    };
    // Counts the callback's runs, showing which rows get as far as filling the form.
    std::atomic<int> filled{0};
    // Wraps the usual form plus an optional extra part; `more` is captured by value so each row's
    // callback keeps its own.
    auto counting = [&](std::function<void(MultipartFormData&)> more) {
        return [&, more](MultipartFormData& f) {
            ++filled;
            fill(f);
            if (more) more(f);
        };
    };
    auto requirement = [](const platform::Error& e) { return e.is<platform::RequirementNotSatisfiedError>(); };
    auto badURL = [](const platform::Error& e) {
        const auto* error = e.as<platform::URLError>();
        return error != nullptr && error->code() == platform::URLError::badURL;
    };
    auto unreadable = [](const platform::Error& e) {
        const auto* error = e.as<platform::FileTransferError>();
        return error != nullptr && error->kind() == platform::FileTransferError::cannotReadFile;
    };
    // Saved before any row changes the host, so the unreadable-part row can restore it after the
    // bad-URL row.
    const std::string hostPort = services_.hostPort();
    // Row order matters: the bad-URL row changes the endpoint for all later rows until the next
    // row puts it back.
    const std::vector<Row> rows = {
        {"cancelled before it runs", [] {}, true, nullptr, StubReply::json(200, "{}"), true, false, true, nullptr,
         false, false},
        {"no description", [] {}, false, nullptr, StubReply::json(200, "{}"), false, false, false, requirement, false,
         false},
        {"endpoint without a URL", [&] { pointEndpointAt("not a host/"); }, true, nullptr, StubReply::json(200, "{}"),
         false, false, false, badURL, false, false},
        {"a part that cannot be read", [&] { pointEndpointAt(hostPort); }, true,
         [&](MultipartFormData& f) { f.append(files_.path() / "missing.png", "photo"); }, StubReply::json(200, "{}"),
         false, false, false, unreadable, true, false},
        {"status 500 is a reply", [] {}, true, nullptr, StubReply::json(500, R"({"error":"down"})"), false, false,
         false, nullptr, true, true},
        {"cancelled during the transfer", [] {}, true, nullptr, StubReply::stall(), false, true, true, nullptr, true,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        services_.reply(kPath, row.reply);
        const auto before = services_.requests(kPath).size();
        filled = 0;
        // Every row with a description uses threshold 0, so the form would go through a temporary
        // file.
        auto op = operation(row.withDescription ? description(0, counting(row.form)) : nullptr);
        if (row.cancelBefore) op->cancel();
        auto finished = start(op);
        if (row.cancelDuringTransfer) {
            ASSERT_TRUE(services_.waitForRequests(kPath, before + 1));
            op->cancel();
        }
        const auto end = nettest::await(finished);
        ASSERT_TRUE(end.finished);
        if (row.expected) {
            ASSERT_TRUE(end.error);
            EXPECT_TRUE(row.expected(*end.error)) << end.error->bridged().localizedDescription();
        } else {
            EXPECT_FALSE(end.error);
        }
        const auto output = op->output();
        EXPECT_EQ(output.isPending(), row.outputPending);
        // The 500 row is the only success here, so a ready success is checked against its reply.
        if (output.isReady() && output.value()->isSuccess()) {
            EXPECT_EQ(output.value()->value()->response->statusCode(), 500);
            EXPECT_EQ(text(*output.value()->value()->payload), R"({"error":"down"})");
        } else if (output.isReady()) {
            EXPECT_EQ(output.value()->error()->bridged(), end.error->bridged());
        }
        // The bad-URL row fails before the form is filled; the unreadable-part row fills it and
        // fails while encoding, sending nothing.
        EXPECT_EQ(filled.load(), row.filled ? 1 : 0);
        // A connection that dies unanswered may be tried once more by the transport.
        const auto sent = services_.requests(kPath).size() - before;
        if (row.sends) {
            EXPECT_GE(sent, 1u);
        } else {
            EXPECT_EQ(sent, 0u);
        }
        // Failures and cancellations both leave no temporary file.
        EXPECT_TRUE(entries(scratch_.path()).empty());
    }
}

// Cancelled while the form is built or written to its file, the operation must finish without
// error, keep its output pending, remove its file and never start a request.
TEST_F(MultipartProcedure, CancelledWhileTheFormIsEncodedItSendsNothingAndFinishesQuietly) {
    services_.reply(kPath, StubReply::json(200, "{}"));
    // Not even started: no upload request is ever made.
    std::atomic<int> started{0};
    // Counts didResume notifications over all rows; zero at the end means no request was ever
    // started.
    OnNotification onResume(platform::RequestNotification::didResume, [&](const auto&) { ++started; });
    struct Row {
        const char* name;
        std::uint64_t threshold;
        bool inBuilder;  // else while the form is written to its file
    };
    const std::vector<Row> rows = {
        {"while the form is filled, for memory", MultipartFormData::encodingMemoryThreshold, true},
        {"while the form is filled, for a file", 0, true},
        {"while the form is written to its file", 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::promise<void> reached;
        std::promise<void> release;
        auto released = release.get_future().share();
        // A 4 MiB stream, appended only in the file row; the test waits on it with
        // waitUntilReached and releases it with open().
        auto gate = std::make_shared<velkora::testing::GatedStream>(4 * 1024 * 1024, 256 * 1024);
        // The callback either blocks inside the form builder until release, or appends the gated
        // stream so writing the form's file stalls.
        auto task = description(row.threshold, [&, released, gate](MultipartFormData& f) {
            fill(f);
            if (row.inBuilder) {
                reached.set_value();
                released.wait();
            } else {
                f.append(gate->stream(), 4 * 1024 * 1024, "big", "big.bin", "application/octet-stream");
            }
        });
        auto op = operation(task);
        // Runs after the operation's own cancellation observer, which was added first.
        std::promise<void> cancelSeen;
        op->addDidCancelObserver([&](const auto&, const auto&) { cancelSeen.set_value(); });
        auto finished = start(op);
        if (row.inBuilder) {
            ASSERT_EQ(reached.get_future().wait_for(30s), std::future_status::ready);
        } else {
            ASSERT_TRUE(gate->waitUntilReached());
            EXPECT_EQ(entries(scratch_.path()).size(), 1u);  // the form's file, being written
        }
        op->cancel();
        // Waits until the cancellation observers have run before letting the builder or stream go
        // on, so the cancel lands while encoding is still stuck.
        ASSERT_EQ(cancelSeen.get_future().wait_for(30s), std::future_status::ready);
        // Both gates are released every row; the one the row did not use has nothing waiting on
        // it.
        release.set_value();
        gate->open();

        const auto end = nettest::await(finished);
        ASSERT_TRUE(end.finished);
        EXPECT_FALSE(end.error);
        EXPECT_TRUE(op->output().isPending());
        EXPECT_TRUE(entries(scratch_.path()).empty());
    }
    EXPECT_EQ(started.load(), 0);
    EXPECT_TRUE(services_.requests().empty());
}

TEST_F(MultipartProcedure, WithoutAQueueBothAnswersComeOnTheMainQueue) {
    services_.reply(kPath, StubReply::json(200, "{}"));
    auto task = description(0);
    // The queue is cleared after the description was made; the output is still set on the main
    // queue.
    task->setQueue(nullptr);
    auto op = std::make_shared<WatchedMultipartProcedure>(task, transferSession_);
    ASSERT_FALSE(nettest::run(op).error);
    EXPECT_TRUE(op->outputOnMainQueue.load());
    EXPECT_EQ(services_.requests(kPath).size(), 1u);
}

// The form callback is read when the form is filled, not when the operation is created, so
// replacing it afterwards takes effect.
TEST_F(MultipartProcedure, TheFormCallbackInPlaceWhenTheFormIsFilledIsTheOneUsed) {
    velkora::testing::RawRequestRecorder recorder;
    pointEndpointAt(recorder.hostPort());
    auto task = description(MultipartFormData::encodingMemoryThreshold,
                            [](MultipartFormData& f) { f.append(velkora::testing::data("first form"), "which"); });
    auto op = operation(task);
    task->setMultipartForm([](MultipartFormData& f) { f.append(velkora::testing::data("second form"), "which"); });
    ASSERT_FALSE(nettest::run(op).error);
    const auto received = recorder.requests();
    ASSERT_EQ(received.size(), 1u);
    // Only the replacement form's part reaches the server.
    EXPECT_NE(received[0].body.find("second form"), std::string::npos);
    EXPECT_EQ(received[0].body.find("first form"), std::string::npos);
}

}  // namespace
}  // namespace transfertest
