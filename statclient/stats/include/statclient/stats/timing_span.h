#pragma once
#include <cstdint>
#include <string>

namespace statclient {

// One running measurement: the reporting name the settings gave the statistic, and when it
// began on the monotonic clock. Destroying a span records nothing.
class TimingSpan {
  public:
    TimingSpan(std::string name, std::int64_t start) : name_(std::move(name)), start_(start) {}
    virtual ~TimingSpan() = default;
    const std::string& name() const { return name_; }
    std::int64_t start() const { return start_; }

  private:
    std::string name_;
    std::int64_t start_;
};

}  // namespace statclient
