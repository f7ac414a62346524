#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace velkora::fuzz {

/// Mutations that keep a JSON input JSON: swap a value for one at the edge of a rule (the
/// 32- and 64-bit bounds, 2^53, whole numbers written as 2.0, wrong kinds, null), drop, rename
/// or add a member, drop or copy an element, move a subtree elsewhere. Byte-level mutations
/// of libFuzzer run some of the time too, so syntax keeps being explored. Most reply rules sit
/// one value away from a valid reply, where byte-level mutation alone rarely lands.
class JSONMutator {
public:
    /// `keys` are the member names of the format, used when adding or renaming members.
    explicit JSONMutator(std::initializer_list<const char*> keys);

    /// The LLVMFuzzerCustomMutator step: mutates `data` in place and returns the new size.
    std::size_t mutate(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed) const;

private:
    std::vector<std::string> keys_;
};

}  // namespace velkora::fuzz

/// Defines libFuzzer's custom mutator for one target with the given member names.
#define VELKORA_FUZZ_JSON_MUTATOR(...)                                                                        \
    extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize, \
                                                   unsigned int seed) {                                       \
        static const velkora::fuzz::JSONMutator mutator({__VA_ARGS__});                                       \
        return mutator.mutate(data, size, maxSize, seed);                                                     \
    }
