#pragma once
// The hashes a release is known by, computed here at publication (never taken from the
// operator), in one pass over the file.

#include <cstdint>
#include <optional>
#include <string>

namespace app {

struct FileDigest {
    std::int64_t size = 0;
    std::string md5;     // lower-case hex
    std::string sha256;  // lower-case hex
};

struct DigestResult {
    std::optional<FileDigest> digest;
    std::string error;
};

DigestResult digestFile(const std::string& path);

}  // namespace app
