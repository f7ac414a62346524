/*
 * Tests the parser procedure using a text parser that counts its calls and keeps the bytes it saw.
 * Missing input or a missing body gives noData, and a status outside 2xx gives HTTPStatusError
 * without reading the body. Otherwise the subclass step runs once, and its result becomes the
 * output and decides the run's error. Further tests cover cancellation before running, and input
 * set and read from several threads never being seen half-written.
 */
#include "network/NetworkTestSupport.hpp"

#include "model/HTTPStatusError.hpp"
#include "model/VelkoraErrorsValue.hpp"
#include "network/VelkoraNetworkDataParserProcedure.hpp"

#include <atomic>
#include <thread>
#include <vector>

using namespace velkora;
using namespace nettest;
using platform::Data;
using platform::Result;

namespace {

// Takes the body as text; "reject" fails with parseFailure.
class TextParser final : public VelkoraNetworkDataParserProcedure<std::string> {
public:
    using VelkoraNetworkDataParserProcedure::VelkoraNetworkDataParserProcedure;

    // Returns unknownError for any data, yet no test here expects that kind, so the kinds checked
    // below come from the procedure's other steps.
    std::optional<platform::Error> parseError(const Data&) override { return toError(VelkoraErrors::unknownError()); }

    std::atomic<int> calls{0};
    std::string seen;

protected:
    Result<std::string> performParseActionForResult(const Data& from) override {
        ++calls;
        // Keeps the last body as text so a row can compare it with what was sent.
        seen.assign(from.begin(), from.end());
        if (seen == "reject") return Result<std::string>::failure(toError(VelkoraErrors::parseFailure()));
        return Result<std::string>::success("parsed:" + seen);
    }
};

// Returns nullopt both for no error and for an error that is not a VelkoraErrors value.
std::optional<VelkoraErrors::Case> kindOf(const std::optional<platform::Error>& error) {
    if (!error) return std::nullopt;
    auto kind = asVelkoraErrors(*error);
    return kind ? std::optional(kind->kind()) : std::nullopt;
}

}  // namespace

// A parser with no input and one whose payload is null both end in noData, in the run's error and
// in the output, without calling the step.
TEST(ParserChain, NoInputOrNoBodyIsNoData) {
    auto withoutInput = std::make_shared<TextParser>();
    auto withoutBody = std::make_shared<TextParser>(VelkoraDataPayloadResponse(std::nullopt, httpResponse(200)));
    for (const auto& parser : {withoutInput, withoutBody}) {
        const auto end = run(parser);
        EXPECT_EQ(kindOf(end.error), VelkoraErrors::Case::noData);
        const auto output = parser->output();
        ASSERT_TRUE(output.isReady());
        EXPECT_EQ(kindOf(output.value()->error()), VelkoraErrors::Case::noData);
        EXPECT_EQ(parser->calls.load(), 0);
    }
}

TEST(ParserChain, TheServiceStepGetsTheBytesAndItsResultIsTheOutput) {
    struct Row {
        std::string body;
        bool success;
    };
    // An empty body still reaches the step and succeeds as "parsed:"; "reject" ends in
    // parseFailure.
    for (const auto& row : std::vector<Row>{{"", true}, {R"({"a":1})", true}, {"reject", false}}) {
        SCOPED_TRACE(row.body);
        auto parser = std::make_shared<TextParser>(VelkoraDataPayloadResponse(bytes(row.body), httpResponse(200)));
        const auto end = run(parser);
        EXPECT_EQ(parser->calls.load(), 1);
        EXPECT_EQ(parser->seen, row.body);
        const auto output = parser->output();
        ASSERT_TRUE(output.isReady());
        if (row.success) {
            EXPECT_FALSE(end.error);  // the overridden parseError is not consulted
            EXPECT_EQ(*output.value()->value(), "parsed:" + row.body);
        } else {
            EXPECT_EQ(kindOf(end.error), VelkoraErrors::Case::parseFailure);
            EXPECT_EQ(kindOf(output.value()->error()), VelkoraErrors::Case::parseFailure);
        }
    }
}

// Only 200 to 299 reach the step. For example, 199 and 300 fail with an HTTPStatusError carrying
// that status, whose bridged form is an error in VelkoraHTTPStatusErrorDomain with the status as
// its code.
TEST(ParserChain, AStatusOutside200To299FailsBeforeTheBodyIsRead) {
    for (int status : {100, 199, 200, 204, 299, 300, 304, 404, 500, 503}) {
        SCOPED_TRACE(status);
        auto parser = std::make_shared<TextParser>(VelkoraDataPayloadResponse(bytes(R"({"a":1})"), httpResponse(status)));
        const auto end = run(parser);
        const bool success = status >= 200 && status <= 299;
        EXPECT_EQ(parser->calls.load(), success ? 1 : 0);
        if (success) {
            EXPECT_FALSE(end.error);
            continue;
        }
        const auto* error = errorAs<HTTPStatusError>(end.error);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->statusCode(), status);
        EXPECT_EQ(end.error->bridged(), NSError(VelkoraHTTPStatusErrorDomain, status));
        const auto output = parser->output();
        ASSERT_TRUE(output.isReady());
        EXPECT_NE(errorAs<HTTPStatusError>(output.value()->error()), nullptr);
    }
}

// Cancelled with an error before running, the step is never called, the output stays pending and
// the run ends with the cancellation's error.
TEST(ParserChain, CancelledBeforeItRunsTheStepNeverRuns) {
    auto parser = std::make_shared<TextParser>(VelkoraDataPayloadResponse(bytes("x"), httpResponse(200)));
    parser->cancel(toError(VelkoraErrors::operationCanceled()));
    const auto end = run(parser);
    EXPECT_EQ(parser->calls.load(), 0);
    EXPECT_TRUE(parser->output().isPending());
    EXPECT_EQ(kindOf(end.error), VelkoraErrors::Case::operationCanceled);
}

// Four threads repeatedly set input and read it back. A body read back must be non-empty and made
// of a single repeated character, which fails if bytes from two threads were mixed.
TEST(ParserChain, SlotsReadAndWrittenFromManyThreadsStayWhole) {
    auto parser = std::make_shared<TextParser>();
    std::vector<std::thread> threads;
    std::atomic<bool> torn{false};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Each thread writes its own letter at its own length; for example, thread 2
                // writes 66 copies of 'c'.
                const std::string body(static_cast<std::size_t>(64 + t), static_cast<char>('a' + t));
                parser->setInput(platform::Pending<VelkoraDataPayloadResponse>::ready(
                    VelkoraDataPayloadResponse(bytes(body), nullptr)));
                const auto read = parser->input();
                if (read.isReady()) {
                    const auto& data = *read.value()->payload;
                    if (data.empty() || std::count(data.begin(), data.end(), data.front()) !=
                                            static_cast<std::ptrdiff_t>(data.size())) {
                        torn = true;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(torn.load());
}
