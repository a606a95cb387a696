// A text frame from the push service: kicks, clip pushes with their playlist entries and pet
// ids, the Unicode trim. The first eight bytes are the subscribed pet's id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_input.hpp"
#include "platform/text.hpp"
#include "ws/connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    std::int64_t pet_id = 7;
    if (size >= sizeof pet_id) {
        std::memcpy(&pet_id, data, sizeof pet_id);
        data += sizeof pet_id;
        size -= sizeof pet_id;
    }
    const auto text = fuzz::text_of(data, size);
    const auto trimmed = text::trim_unicode_space(text);
    if (trimmed.size() > text.size() || text::trim_unicode_space(trimmed) != trimmed) std::abort();

    auto decision = ws::read_push(text, pet_id);
    if (decision.kind == ws::PushDecision::Kind::Video) {
        // The event the pages get is JSON that reads back.
        const auto written = ws::ws_video_json(decision.video);
        if (!json::Document::parse(written)) std::abort();
    }
    // The pieces on their own, over whatever array or value the text holds.
    if (auto doc = json::Document::parse(text)) {
        const auto root = doc->root();
        (void)ws::pushed_pet_id(root);
        if (root.kind() == json::Kind::Array) {
            const auto elements = root.children();
            std::size_t next = 0;
            while (ws::next_playlist_entry(elements, next)) {
                if (next > elements.size()) std::abort();
            }
        }
    }
    return 0;
}
