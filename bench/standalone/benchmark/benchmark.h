#pragma once
// The part of Google Benchmark's interface the codec benchmark uses, for the cross-built
// Windows tree, which has no Google Benchmark library: each benchmark runs for at least a tenth
// of a second, five times, and the fastest run's time per iteration is printed in the same
// form ("BM_Name/msg:0  <ns> ns"), so bench/ab.sh and a reader compare the two builds alike.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchmark {

template <typename T>
inline void DoNotOptimize(T const& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}
inline void ClobberMemory() {
    asm volatile("" : : : "memory");
}

class State {
  public:
    State(std::int64_t arg, std::int64_t iterations) : arg(arg), wanted(iterations) {}
    std::int64_t range(int) const { return arg; }
    std::int64_t iterations() const { return wanted; }
    void SetBytesProcessed(std::int64_t) {}
    std::map<std::string, double> counters;

    struct Iterator {
        State* state;
        std::int64_t left;
        // The loop's last test stops the clock.
        bool operator!=(const Iterator&) {
            if (left != 0) return true;
            state->stopped = std::chrono::steady_clock::now();
            return false;
        }
        void operator++() { --left; }
        struct Value {
            ~Value() {}  // a loop's variable need not be used
        };
        Value operator*() const { return {}; }
    };
    Iterator begin() {
        started = std::chrono::steady_clock::now();
        return {this, wanted};
    }
    Iterator end() { return {this, 0}; }
    double seconds() const { return std::chrono::duration<double>(stopped - started).count(); }

  private:
    std::int64_t arg;
    std::int64_t wanted;
    std::chrono::steady_clock::time_point started, stopped;
};

namespace internal {

class Benchmark {
  public:
    using Function = void (*)(State&);
    Benchmark(const char* name, Function function) : name(name), function(function) {}
    Benchmark* Arg(std::int64_t value) {
        args.push_back(value);
        return this;
    }
    Benchmark* ArgName(const char* label) {
        argName = label;
        return this;
    }
    Benchmark* Apply(void (*apply)(Benchmark*)) {
        apply(this);
        return this;
    }

    std::string name;
    Function function;
    std::vector<std::int64_t> args;
    std::string argName;
};

inline std::vector<Benchmark*>& registered() {
    static std::vector<Benchmark*> all;
    return all;
}

inline Benchmark* add(Benchmark* benchmark) {
    registered().push_back(benchmark);
    return benchmark;
}

// Fastest nanoseconds per iteration of five runs of at least kMinSeconds each.
inline double measure(Benchmark& b, std::int64_t arg) {
    constexpr double kMinSeconds = 0.1;
    constexpr int kRuns = 5;
    std::int64_t iterations = 1;
    for (;;) {
        State state(arg, iterations);
        b.function(state);
        if (state.seconds() >= kMinSeconds || iterations >= (std::int64_t{1} << 40)) break;
        iterations *= 4;
    }
    double best = 0;
    for (int run = 0; run < kRuns; ++run) {
        State state(arg, iterations);
        b.function(state);
        const double ns = state.seconds() * 1e9 / static_cast<double>(iterations);
        if (run == 0 || ns < best) best = ns;
    }
    return best;
}

}  // namespace internal

// Runs the benchmarks whose name holds filter (all for an empty filter).
inline int runAll(const std::string& filter) {
    for (internal::Benchmark* b : internal::registered()) {
        for (std::int64_t arg : b->args) {
            const std::string name =
                b->name + "/" + (b->argName.empty() ? "" : b->argName + ":") + std::to_string(arg);
            if (!filter.empty() && name.find(filter) == std::string::npos) continue;
            std::printf("%-32s %12.0f ns\n", name.c_str(), internal::measure(*b, arg));
            std::fflush(stdout);
        }
    }
    return 0;
}

}  // namespace benchmark

#define ZENK_BENCH_CONCAT2(a, b) a##b
#define ZENK_BENCH_CONCAT(a, b) ZENK_BENCH_CONCAT2(a, b)
#define BENCHMARK(function)                                                        \
    static ::benchmark::internal::Benchmark* ZENK_BENCH_CONCAT(bench_, __LINE__) = \
        ::benchmark::internal::add(new ::benchmark::internal::Benchmark(#function, function))
