#pragma once

#include "model/HTTPStatusError.hpp"
#include "model/VelkoraErrorsValue.hpp"
#include "network/VelkoraNetworkParserProcedure.hpp"
#include "platform/http/URLRequest.hpp"

#include <optional>

namespace velkora {

/// The base of every service parser: its input is the answer of a data request, its output
/// the decoded reply T.
///
/// Before any body is read: no input or no body fails with `noData`, and an HTTP status
/// outside 200-299 fails with HTTPStatusError carrying the status, so an error page is never
/// mistaken for a reply. Otherwise the body bytes (possibly empty) go to the service's
/// `performParseActionForResult(from)`.
template <class T>
class VelkoraNetworkDataParserProcedure : public VelkoraNetworkParserProcedure<platform::Data, T> {
    using Base = VelkoraNetworkParserProcedure<platform::Data, T>;

public:
    VelkoraNetworkDataParserProcedure() = default;
    explicit VelkoraNetworkDataParserProcedure(std::optional<VelkoraHTTPPayloadResponse<platform::Data>> data)
        : Base(std::move(data)) {}

    /// An error the body itself describes; not consulted by the parse step.
    virtual std::optional<platform::Error> parseError(const platform::Data& /*from*/) { return std::nullopt; }

protected:
    /// The service's decoding of the body: success with the reply, or failure (the library's
    /// parsers use `parseFailure`). Called at most once, on the operation's thread, only when
    /// the status was a success.
    virtual platform::Result<T> performParseActionForResult(const platform::Data& from) = 0;

    platform::Result<T> performParseActionForResult() final {
        const auto received = this->input();
        if (received.isPending()) return platform::Result<T>::failure(toError(VelkoraErrors::noData()));
        const auto& answer = *received.value();
        if (answer.response && !HTTPStatusError::isSuccess(answer.response->statusCode())) {
            return platform::Result<T>::failure(HTTPStatusError(answer.response->statusCode()));
        }
        if (!answer.payload) return platform::Result<T>::failure(toError(VelkoraErrors::noData()));
        return performParseActionForResult(*answer.payload);
    }
};

}  // namespace velkora
