// A settings push of many keys into the client's store, as the session dispatch applies it
// (store, backend write-through, a receiver of every key), against a bare hash map with an
// order list doing the same bookkeeping: the floor for keeping each key once in order of its
// last change.
#include <benchmark/benchmark.h>

#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "statclient/settings/settings_backend.h"
#include "statclient/settings/settings_store.h"

namespace {

std::vector<std::pair<std::string, std::string>> pushPairs(std::size_t n) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        pairs.emplace_back("key." + std::to_string(i), "value " + std::to_string(i));
    return pairs;
}

struct CountingReceiver final : statclient::SettingsReceiver {
    std::size_t heard = 0;
    void onSetting(std::string, std::string) override { ++heard; }
};

void BM_SettingsPush_Store(benchmark::State& state) {
    const auto pairs = pushPairs(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        statclient::MemorySettingsBackend backend;
        statclient::SettingsStore store(&backend);
        CountingReceiver receiver;
        store.subscribeAll(&receiver);
        for (const auto& [key, value] : pairs) store.set(key, value);
        benchmark::DoNotOptimize(receiver.heard);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SettingsPush_Store)
    ->Arg(50000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_SettingsPush_HashMapPeer(benchmark::State& state) {
    const auto pairs = pushPairs(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Twice, as the store keeps its own values and the backend's section.
        for (int copy = 0; copy < 2; ++copy) {
            std::list<std::pair<std::string, std::string>> order;
            std::unordered_map<std::string, decltype(order)::iterator> index;
            for (const auto& [key, value] : pairs) {
                auto found = index.find(key);
                if (found != index.end()) order.erase(found->second);
                order.emplace_back(key, value);
                index[key] = std::prev(order.end());
            }
            benchmark::DoNotOptimize(order.size());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SettingsPush_HashMapPeer)
    ->Arg(50000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
