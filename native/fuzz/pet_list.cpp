// The pet-list reply: an envelope whose data is a list of pets, each made into the pages' value.
#include <cstddef>
#include <cstdint>

#include "auth/env.hpp"
#include "fuzz/fuzz_input.hpp"
#include "pets/pet_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    auto envelope = auth::read_api_envelope(fuzz::text_of(data, size), pets::pet_list_reader());
    if (!envelope || !envelope->data) return 0;
    for (const auto& pet : *envelope->data) (void)pets::pet_item_value(pet).dump();
    return 0;
}
