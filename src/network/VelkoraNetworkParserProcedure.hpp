#pragma once

#include "network/VelkoraHTTPPayloadResponse.hpp"
#include "network/VelkoraParserDataOperation.hpp"

#include <optional>

namespace velkora {

/// A parse operation whose input is a received answer with payload type T.
template <class T, class U>
class VelkoraNetworkParserProcedure : public VelkoraParserDataOperation<VelkoraHTTPPayloadResponse<T>, U> {
    using Base = VelkoraParserDataOperation<VelkoraHTTPPayloadResponse<T>, U>;

public:
    VelkoraNetworkParserProcedure() = default;
    explicit VelkoraNetworkParserProcedure(std::optional<VelkoraHTTPPayloadResponse<T>> data) : Base(std::move(data)) {}
};

}  // namespace velkora
