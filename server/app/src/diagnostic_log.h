#pragma once
// The codec's and the transport's fixed texts, as JSON log lines: a client's malformed message
// must not write to standard output, and a client that sends nothing else must not fill the log.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "codec/diagnostics.h"

namespace app {

class DiagnosticLog final : public codec::DiagnosticSink {
  public:
    // At most one line a period; the texts in between are counted in the next line.
    static constexpr std::chrono::milliseconds kPeriod{1000};

    DiagnosticLog();
    ~DiagnosticLog() override;
    void write(std::string_view text) override;

  private:
    std::mutex lock;
    std::chrono::steady_clock::time_point lastLine{};
    std::uint64_t unsaid = 0;
    codec::DiagnosticSink* previous;
};

}  // namespace app
