#include "tracking/VelkoraParseTrackOperation.hpp"

namespace velkora {

platform::Result<VelkoraTrackResponse> VelkoraParseTrackOperation::performParseActionForResult(
    const platform::Data& /*from*/) {
    // The body is not read: its arrival is the acknowledgement.
    return platform::Result<VelkoraTrackResponse>::success(VelkoraTrackResponse());
}

}  // namespace velkora
