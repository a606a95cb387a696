#pragma once

// The front end's build output, compiled in as Brotli streams (see native/tools/embed-pages).

#include <span>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/result.hpp"

namespace velk::config {

// The table generated from dist/ at build time.
std::span<const platform::EmbeddedAsset> embedded_pages();

// The page a web view gets for `path`: the path as asked, then with ".html", then with
// "/index.html" appended, and at last "/index.html" itself. Null only when the table has no
// "/index.html" either.
const platform::EmbeddedAsset* find_page(std::span<const platform::EmbeddedAsset> pages,
                                         std::string_view path);

// The served bytes of a stored Brotli stream.
Result<std::string> decompress_page(std::string_view brotli);

}  // namespace velk::config
