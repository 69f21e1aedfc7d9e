// The benchmarks' entry point where Google Benchmark is not available: the one option read is
// --benchmark_filter=TEXT (benchmarks whose name holds TEXT).
#include <string>

#include "benchmark/benchmark.h"

int main(int argc, char** argv) {
    const std::string option = "--benchmark_filter=";
    std::string filter;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(option, 0) == 0) filter = arg.substr(option.size());
    }
    return benchmark::runAll(filter);
}
