#include "network/VelkoraSessionBridge.hpp"

#include "network/VelkoraURLTaskInformationData.hpp"
#include "platform/http/HTTPClientError.hpp"
#include "platform/http/ParameterEncoding.hpp"
#include "platform/http/Session.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

namespace {

// What JSONEncoding does with parameters whose text the builder has already written: that
// text becomes the body, so a large body is not written a second time.
class WrittenJSONEncoding final : public platform::ParameterEncoding {
public:
    explicit WrittenJSONEncoding(const std::string& text) : text_(text) {}

    std::optional<platform::Error> encode(platform::URLRequest& request, const nlohmann::json* parameters) const override {
        if (parameters == nullptr) return std::nullopt;
        request.httpBody = platform::Data(text_.begin(), text_.end());
        if (!request.headers.contains("Content-Type")) request.headers.set("Content-Type", "application/json");
        return std::nullopt;
    }

private:
    const std::string& text_;
};

}  // namespace

std::shared_ptr<platform::DataRequest> request(platform::Session& session, const VelkoraURLTaskInformationData& dataTask) {
    const auto* text = dataTask.parametersText();
    if (text != nullptr && dynamic_cast<const platform::JSONEncoding*>(dataTask.encoding().get()) != nullptr) {
        // The text is the body; the parameters are not read back from it for nothing.
        static const auto* unread = new nlohmann::json(nlohmann::json::object());  // never destroyed
        const WrittenJSONEncoding written(*text);
        return session.request(dataTask.convertible(), dataTask.method(), *unread, written,
                               platform::HTTPHeaders(dataTask.headers()));
    }
    if (!dataTask.parameters().is_object()) {
        return platform::DataRequest::failed(
            nullptr, platform::HTTPClientError(platform::HTTPClientError::parameterEncodingFailed,
                                               "the request parameters are not a JSON object"));
    }
    return session.request(dataTask.convertible(), dataTask.method(), dataTask.parameters(), *dataTask.encoding(),
                           platform::HTTPHeaders(dataTask.headers()));
}

}  // namespace velkora
