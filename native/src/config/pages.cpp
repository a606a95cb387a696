/*
 * Finds an embedded page for a requested path and unpacks stored Brotli bytes. find_page returns a
 * pointer into the caller's table, which must outlive it; decompress_page returns the complete
 * text or an error, never a part. The two share no state.
 */
#include "config/pages.hpp"

#include <brotli/decode.h>

#include <memory>

namespace velk::config {

namespace {

// The first entry wins if a path occurs twice.
const platform::EmbeddedAsset* lookup(std::span<const platform::EmbeddedAsset> pages, std::string_view path) {
    for (const auto& page : pages) {
        if (page.path == path) return &page;
    }
    return nullptr;
}

}  // namespace

const platform::EmbeddedAsset* find_page(std::span<const platform::EmbeddedAsset> pages,
                                         std::string_view path) {
    const std::string asked(path);
    // "/login" is tried as "/login", "/login.html" and "/login/index.html".
    for (const std::string& candidate : {asked, asked + ".html", asked + "/index.html"}) {
        if (const auto* page = lookup(pages, candidate)) return page;
    }
    // An unknown path gets the root page instead of an error.
    return lookup(pages, "/index.html");
}

Result<std::string> decompress_page(std::string_view brotli) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return fail("brotli decoder could not be created");

    std::string out;
    // Declared outside the loop because the decoder advances both input variables, and each round
    // resumes there.
    std::size_t available_in = brotli.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(brotli.data());
    std::uint8_t buffer[16384];
    for (;;) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        const auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
        // Appended before the result is examined, as the last round yields bytes too: 20,000 bytes
        // arrive as 16,384 and 3,616.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (available_in != 0) return fail("brotli stream followed by extra bytes");
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            // The whole input was offered at once, so wanting more means it ends early.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                return fail("brotli stream is truncated");
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return fail(std::string("brotli stream is corrupt: ") +
                            BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
        }
    }
}

}  // namespace velk::config
