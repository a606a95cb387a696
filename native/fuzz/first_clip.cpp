// The first-clip reply (its envelope requires msg) and the trim of the clip URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "commands/service_queries.hpp"
#include "fuzz/fuzz_input.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    const auto text = fuzz::text_of(data, size);
    // The trim on any bytes, not only on what a record lets through: it never grows the text,
    // and a trimmed text stays as it is.
    const auto trimmed = text::trim_unicode_space(text);
    if (trimmed.size() > text.size() || text::trim_unicode_space(trimmed) != trimmed) std::abort();
    auto reply = commands::read_api_resp(text);
    if (reply && reply->data && reply->data->generatedVideoUrl)
        (void)text::trim_unicode_space(*reply->data->generatedVideoUrl);
    return 0;
}
