#pragma once
// The numbers a dialogue's messages begin with, for both ends of it: the server here, and the
// tools that speak to a server (the load generator, the reference server).

#include <cstdint>

namespace protocol {

// Requests a client sends: [code, request number, arguments...].
inline constexpr std::int64_t kReportCommand = 0;
inline constexpr std::int64_t kCommandRequest = 117;
inline constexpr std::int64_t kFileCheckRequest = 118;
// The kinds of report 0.
inline constexpr std::int64_t kTimingsReport = 4;
inline constexpr std::int64_t kNotesReport = 6;

// What the server pushes: [kPushCode, request number or null, kind, ...].
inline constexpr std::int64_t kPushCode = 0;
inline constexpr std::int64_t kPushPing = 0;
inline constexpr std::int64_t kPushSettings = 2;
inline constexpr std::int64_t kPushText = 5;
inline constexpr std::int64_t kPushCode23 = 23;
// The error answer to a request, under the request's number.
inline constexpr std::int64_t kPushError = 238;

}  // namespace protocol
