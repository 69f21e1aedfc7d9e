#pragma once
#include <cstdint>

namespace download {

// Result codes of one download; the numbers are what the controller receives and tests.
enum DownloadState : std::int32_t {
    Ok = 0,
    Starting = 1,
    Reading = 2,
    Requesting = 4,
    InternetOpenFailed = 8,
    Retry = 10,
    OpenFileFailed = 11,
    WriteFailed = 12,
    NotFound = 18,
    ProxyAuthRequired = 20,
    GaveUp = 23,
    Unauthorized = 24,
    DiskFull = 25,
};

}  // namespace download
