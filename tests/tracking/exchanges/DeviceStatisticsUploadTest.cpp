// The device-statistics upload against the HTTPS stub services.
#include "TrackExchangeTestSupport.hpp"

#include "platform/http/URLError.hpp"
#include "tracking/Encryption.hpp"
#include "tracking/VelkoraCollectDeviceStatisticsOperation.hpp"

#include <functional>

using namespace tracktest;

namespace {

// Fixture that builds device-statistics records and the upload operation under test, on top of the
// stub services, `environment_` and `session_` shared from `TrackExchangeTest`.
class DeviceStatisticsUpload : public TrackExchangeTest {
protected:
    // The account id and client id are parameters so a test can pass a value that cannot be
    // encoded. The clock always returns 1700000000.25 and the session id is fixed, so `eventTime`
    // and `sessionId` in the decoded body can be compared exactly.
    DeviceStatisticsSources sources(std::string accountId = "1234", std::optional<std::string> clientId = "Zoë-7") {
        return DeviceStatisticsSources{
            VelkoraConfigurationsAccess::make(std::move(accountId), std::move(clientId), std::nullopt, "visitor-1",
                                              false, std::nullopt, std::vector<std::string>{"email"}, &defaults_),
            "5C0FFEE0-0000-4000-8000-000000000001",
            [] { return 1700000000.25; },
            velkora::testing::fakeDevice("iPhone15,2"),
            velkora::testing::shopBundle(),
            platform::Bundle(VelkoraBundleInfo{true, "Velkora", "com.quendix.VelkoraSDK", "6.0", "6.0"})};
    }

    // Each call makes a fresh operation; its result is read from `output()` after `run` returns.
    std::shared_ptr<VelkoraCollectDeviceStatisticsOperation> upload(const VelkoraTrackDeviceStatistics& record) {
        return std::make_shared<VelkoraCollectDeviceStatisticsOperation>(
            record, VelkoraCollectDeviceStatisticsTaskBuilder(environment_), session_);
    }
};

}  // namespace

TEST_F(DeviceStatisticsUpload, TheBodyIsOneScrambledTextThatDecodesBackToTheRecord) {
    // A 200 reply with an empty object is enough for the upload to count as a success.
    services_.reply(kCollectPath, StubReply::json(200, "{}"));
    const VelkoraTrackDeviceStatistics record(VelkoraEventType::appStarted, VelkoraPageTypeString::productPage,
                                              sources());
    auto operation = upload(record);
    const auto end = run(operation);
    EXPECT_FALSE(end.error);
    ASSERT_TRUE(operation->output().isReady());
    EXPECT_TRUE(operation->output().value()->isSuccess());

    // Only requests that reached the collect path are inspected; exactly one is expected.
    const auto sent = services_.requests(kCollectPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    const auto body = json::parse(sent[0].body);
    ASSERT_TRUE(body.is_object());
    // The body must be an object with exactly one member, `data`, and that member must be a
    // string.
    ASSERT_EQ(body.size(), 1u);
    ASSERT_TRUE(body["data"].is_string());
    const std::string scrambled = body["data"];
    EXPECT_EQ(scrambled.find("AppStarted"), std::string::npos);  // not readable at a glance

    // `decrypt` yields an empty result if the text cannot be decoded, which stops the test here.
    const auto text = Encryption::decrypt(scrambled);
    ASSERT_TRUE(text);
    const auto decoded = json::parse(*text);
    // The values trace back to `sources()`: account "1234", user "Zoë-7" (non-ASCII text survives
    // encryption and decoding), the fixed session id and clock time, and the device model passed
    // to `fakeDevice`. `viewParams` is empty because the record is given none.
    const json expected = {
        {"eventType", "AppStarted"},
        {"viewName", "productPage"},
        {"viewParams", ""},
        {"accountId", "1234"},
        {"packageName", "com.example.shop"},
        {"userId", "Zoë-7"},
        {"sessionId", "5C0FFEE0-0000-4000-8000-000000000001"},
        {"eventTime", 1700000000.25},
        {"os", "iOS"},
        {"osVersion", "16.4.1"},
        {"deviceModel", "iPhone15,2"},
        {"Apple", "Apple"},
        {"hostApplicationVersion", "3.2.1"},
        {"sdkVersion", "6.0"},
    };
    // On a mismatch the decoded body is printed with an indent of 2.
    EXPECT_EQ(decoded, expected) << decoded.dump(2);
}

TEST_F(DeviceStatisticsUpload, AFailedUploadIsKeptInItsOutputAndNeverBecomesItsError) {
    struct Row {
        const char* name;
        StubReply reply;
        std::function<void(const std::optional<platform::Error>&)> check;
    };
    // A 500 JSON reply and a 404 HTML page are both reported by their status, whatever the content
    // type; a reset connection has no status and must give a `URLError`.
    const std::vector<Row> rows = {
        {"status 500", StubReply::json(500, R"({"error":"down"})"),
         [](const std::optional<platform::Error>& e) { EXPECT_EQ(statusOf(e), 500); }},
        {"status 404 page", StubReply::text(404, "<html/>", "text/html"),
         [](const std::optional<platform::Error>& e) { EXPECT_EQ(statusOf(e), 404); }},
        {"connection reset", StubReply::reset(),
         [](const std::optional<platform::Error>& e) {
             EXPECT_NE(errorAs<platform::URLError>(e), nullptr) << platform::describe(e);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row sets the collect path's reply before its own upload.
        services_.reply(kCollectPath, row.reply);
        auto operation = upload(VelkoraTrackDeviceStatistics(VelkoraEventType::viewStarted,
                                                             VelkoraPageTypeString::homePage, sources()));
        const auto end = run(operation);
        // The operation itself ends without an error; a failed upload shows up only in its output.
        EXPECT_FALSE(end.error) << platform::describe(end.error);
        const auto output = operation->output();
        ASSERT_TRUE(output.isReady());
        // `ASSERT` returns from the whole test, so a row that fails here also skips the rows after
        // it.
        ASSERT_TRUE(output.value()->isFailure());
        row.check(output.value()->error());
    }
}

TEST_F(DeviceStatisticsUpload, ARecordThatCannotBeEncodedSendsNothing) {
    // The stub would accept an upload, so an empty request list below means nothing was sent, not
    // that a send was refused.
    services_.reply(kCollectPath, StubReply::json(200, "{}"));
    auto operation = upload(VelkoraTrackDeviceStatistics(VelkoraEventType::viewStarted, VelkoraPageTypeString::homePage,
                                                         sources("12\xff")));
    const auto end = run(operation);
    EXPECT_FALSE(end.error);
    ASSERT_TRUE(operation->output().isReady());
    // The encoding failure lands in the output as a `RequirementNotSatisfiedError`, not in
    // `end.error`.
    EXPECT_NE(errorAs<platform::RequirementNotSatisfiedError>(operation->output().value()->error()), nullptr);
    EXPECT_TRUE(services_.requests(kCollectPath).empty());
}
