#pragma once

namespace velkora {

class VelkoraConnectResponse;

/// A request record that takes values from a connect reply before it is sent.
class VelkoraConnetResponseUpdateableProtocol {
public:
    virtual ~VelkoraConnetResponseUpdateableProtocol() = default;
    /// Copies what the record needs of `from` into itself.
    virtual void update(const VelkoraConnectResponse& from) = 0;
};

}  // namespace velkora
