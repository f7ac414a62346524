/*
 * Checks, without a network, the plain data request description, the remote-configuration request
 * builder, and equality of the data-payload reply. The description turns absent headers and
 * parameters into empty values and uses the shared JSON encoding. The builder holds a queue that
 * each build uses, and a build given an explicit queue, even a null one, replaces it.
 */
#include "network/NetworkTestSupport.hpp"

#include "network/VelkoraHTTPPayloadResponse.hpp"
#include "network/VelkoraRemoteConfigurationsTaskBuilder.hpp"
#include "network/VelkoraURLTaskInformationData.hpp"
#include "platform/http/ParameterEncoding.hpp"

#include <nlohmann/json.hpp>

using namespace velkora;
using namespace nettest;
using Urls = VelkoraUrls::APIDestanations::Urls;

TEST(RequestDescription, AbsentHeadersAndParametersAreEmptyMaps) {
    VelkoraURLTaskInformationData task(Urls::track(), platform::HTTPMethod::post, std::nullopt, std::nullopt, nullptr,
                                       nullptr);
    EXPECT_TRUE(task.headers().empty());
    EXPECT_EQ(task.parameters(), nlohmann::json::object());
    EXPECT_EQ(task.encoding(), platform::JSONEncoding::shared());
    EXPECT_EQ(task.queue(), nullptr);
    EXPECT_EQ(task.convertible(), Urls::track());
}

TEST(RequestBuilder, BuildsWithTheQueueItHoldsOrIsGiven) {
    VelkoraRemoteConfigurationsTaskBuilder builder;
    EXPECT_EQ(builder.queue(), nullptr);
    auto first = std::make_shared<platform::DispatchQueue>("tests.builder.first");
    builder.setQueue(first);

    auto task = builder.build(VelkoraRemoteConfigurationRequest("acc"));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->queue(), first);
    EXPECT_EQ(builder.queue(), first);

    // A queue passed to build is also stored in the builder, so the later build without one still
    // gets the null queue.
    task = builder.build(VelkoraRemoteConfigurationRequest("acc"), nullptr);  // clears the queue
    ASSERT_TRUE(task);
    EXPECT_EQ(task->queue(), nullptr);
    EXPECT_EQ(builder.queue(), nullptr);
    EXPECT_EQ(builder.build(VelkoraRemoteConfigurationRequest("acc"))->queue(), nullptr);
}

// The builder turns a request into a POST to the remote-configuration endpoint, with the request's
// encoded JSON as parameters and no headers.
TEST(RequestBuilder, RemoteConfigurationDescription) {
    VelkoraRemoteConfigurationsTaskBuilder builder;
    auto task = builder.build(VelkoraRemoteConfigurationRequest("acc-9"));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->convertible(), Urls::remoteConfigurations());
    EXPECT_EQ(task->method(), platform::HTTPMethod::post);
    EXPECT_TRUE(task->headers().empty());
    EXPECT_EQ(task->parameters(), (nlohmann::json{{"accountId", "acc-9"}, {"os", "iOS"}}));
    EXPECT_EQ(task->encoding(), platform::JSONEncoding::shared());

    // An account id JSON cannot carry gives no description.
    EXPECT_EQ(builder.build(VelkoraRemoteConfigurationRequest("bad\xff")), nullptr);
}

// Payloads compare by value, but the response compares by identity. Two responses built alike with
// status 200 are still unequal.
TEST(PayloadResponse, EqualWhenPayloadsAreEqualAndTheResponseIsTheSameObject) {
    const auto response = httpResponse(200);
    const VelkoraDataPayloadResponse a(bytes("x"), response);
    EXPECT_EQ(a, VelkoraDataPayloadResponse(bytes("x"), response));
    EXPECT_FALSE(a == VelkoraDataPayloadResponse(bytes("y"), response));
    EXPECT_FALSE(a == VelkoraDataPayloadResponse(std::nullopt, response));
    EXPECT_FALSE(a == VelkoraDataPayloadResponse(bytes("x"), httpResponse(200)));
    EXPECT_EQ(VelkoraDataPayloadResponse(std::nullopt, response), VelkoraDataPayloadResponse(std::nullopt, response));
}
