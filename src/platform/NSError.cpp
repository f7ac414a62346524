/*
 * Gives an error's description: the NSLocalizedDescriptionKey entry when one is set, otherwise a
 * generic sentence built from the domain and code.
 */
#include <velkora/NSError.hpp>

namespace velkora {

std::string NSError::localizedDescription() const {
    if (auto it = userInfo_.find(NSLocalizedDescriptionKey); it != userInfo_.end()) {
        return it->second;
    }
    return "The operation couldn\u2019t be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

}  // namespace velkora
