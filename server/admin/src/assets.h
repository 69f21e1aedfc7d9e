#pragma once
// The dashboard's files, embedded into the program at build time (the page, its script and
// style, and the chart library from the npm package), so the page needs no network at all.

#include <cstddef>
#include <string_view>

namespace admin {

struct Asset {
    std::string_view path;  // as requested, e.g. "/assets/app.js"
    std::string_view contentType;
    const unsigned char* data;
    std::size_t size;
};

// The asset served at path, or null.
const Asset* findAsset(std::string_view path);

}  // namespace admin
