# The embedded page table: dist/ (the front end's build output) compressed into C++ source by
# tools/embed-pages, refreshed on every build and compiled into velk_config.
option(VELK_FRONT_END_BUILD "Rebuild the front end (npx vite build) when dist/ is missing or stale" ON)

add_executable(velk-embed-pages "${CMAKE_CURRENT_SOURCE_DIR}/tools/embed-pages/main.cpp")
target_link_libraries(velk-embed-pages PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

get_filename_component(velk_repo_root "${CMAKE_CURRENT_SOURCE_DIR}/.." ABSOLUTE)
get_filename_component(velk_dist_dir "${VELK_DIST_DIR}" ABSOLUTE)
set(velk_pages_source "${CMAKE_BINARY_DIR}/generated/embedded_pages.cpp")

# Runs on every build; the tool rewrites the source only when dist/ changed, and Ninja's restat
# of the byproduct then leaves velk_config alone.
add_custom_target(velk_embedded_pages
  COMMAND "${CMAKE_COMMAND}" -DREPO=${velk_repo_root} -DDIST=${velk_dist_dir}
    -DTOOL=$<TARGET_FILE:velk-embed-pages> -DOUTPUT=${velk_pages_source}
    -DBUILD_FRONT_END=${VELK_FRONT_END_BUILD}
    -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_front_end.cmake"
  BYPRODUCTS "${velk_pages_source}"
  DEPENDS velk-embed-pages
  COMMENT "Embedding the front end from ${velk_dist_dir}"
  VERBATIM)

target_sources(velk_config PRIVATE "${velk_pages_source}")
add_dependencies(velk_config velk_embedded_pages)
