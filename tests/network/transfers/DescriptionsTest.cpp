// The download, upload and multipart request descriptions.
#include "TransfersTestSupport.hpp"

#include "network/VelkoraURLTaskInformationDownload.hpp"
#include "network/VelkoraURLTaskInformationMultipart.hpp"
#include "network/VelkoraURLTaskInformationUpload.hpp"
#include "platform/http/MultipartFormData.hpp"
#include "platform/http/ParameterEncoding.hpp"

namespace transfertest {
namespace {

using namespace velkora;

// Each of the three descriptions keeps its endpoint, method, queue and payload as given, while
// absent headers and parameters become an empty map and an empty JSON object. Setters called
// through each description interface change the same members the concrete accessors read.
TEST(TransferDescriptions, AbsentHeadersAndParametersAreEmptyAndEverythingElseIsKeptAsGiven) {
    auto queue = std::make_shared<platform::DispatchQueue>("tests.descriptions");
    VelkoraURLTaskInformationDownload download(Urls::connect(), "/tmp/x/file.bin", platform::HTTPMethod::get,
                                               std::nullopt, std::nullopt, nullptr, nullptr);
    EXPECT_EQ(download.convertible(), Urls::connect());
    EXPECT_EQ(download.destination(), fs::path("/tmp/x/file.bin"));
    EXPECT_EQ(download.method(), platform::HTTPMethod::get);
    EXPECT_TRUE(download.headers().empty());
    EXPECT_EQ(download.parameters(), nlohmann::json::object());
    EXPECT_EQ(download.encoding(), platform::JSONEncoding::shared());
    EXPECT_EQ(download.queue(), nullptr);

    VelkoraURLTaskInformationUpload upload(Urls::track(), platform::Data{0, 1, 2}, platform::HTTPMethod::put,
                                           std::map<std::string, std::string>{{"A", "b"}},
                                           nlohmann::json{{"kept", true}}, queue);
    EXPECT_EQ(upload.payloadData(), (platform::Data{0, 1, 2}));
    EXPECT_EQ(upload.headers(), (std::map<std::string, std::string>{{"A", "b"}}));
    EXPECT_EQ(upload.parameters(), (nlohmann::json{{"kept", true}}));
    EXPECT_EQ(upload.queue(), queue);
    VelkoraURLTaskInformationUpload bare(Urls::track(), {}, platform::HTTPMethod::post, std::nullopt, std::nullopt,
                                         nullptr);
    EXPECT_TRUE(bare.headers().empty());
    EXPECT_EQ(bare.parameters(), nlohmann::json::object());

    int called = 0;
    // The form-building callback is stored, and 42 is the threshold read back by usingThreshold.
    VelkoraURLTaskInformationMultipart multipart(Urls::collect(), [&](platform::MultipartFormData&) { ++called; }, 42,
                                                 platform::HTTPMethod::post, std::nullopt, queue);
    EXPECT_EQ(multipart.usingThreshold(), 42u);
    EXPECT_TRUE(multipart.headers().empty());
    platform::MultipartFormData form;
    // The counter reaches exactly 1 only here, so the stored callback was not run during
    // construction and is the one passed in.
    multipart.multipartForm()(form);
    EXPECT_EQ(called, 1);

    // Every member can be replaced through the description protocols.
    VelkoraNetworkingTaskDownload& asDownload = download;
    // The setters are called through the interface reference and read back through the concrete
    // object, so both views share storage.
    asDownload.setDestination("/tmp/y.bin");
    asDownload.setParameters(nlohmann::json{{"q", 1}});
    EXPECT_EQ(download.destination(), fs::path("/tmp/y.bin"));
    EXPECT_EQ(download.parameters(), (nlohmann::json{{"q", 1}}));
    VelkoraNetworkingTaskUploadFile& asUpload = upload;
    asUpload.setPayloadData({9});
    EXPECT_EQ(upload.payloadData(), platform::Data{9});
    VelkoraNetworkingTaskUploadMultipart& asMultipart = multipart;
    asMultipart.setUsingThreshold(7);
    EXPECT_EQ(multipart.usingThreshold(), 7u);
}

}  // namespace
}  // namespace transfertest
