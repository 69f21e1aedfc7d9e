// The value codec against msgpack-c on the three messages the client sends most: the timings
// report, a settings push and a command request. Each side starts from its natural in-memory
// form (our value tree; plain structs for msgpack) and decodes back to a tree it can read
// (our value tree; msgpack's object tree). memcpy of our encoded bytes is the limit. The
// cross-built copy (the product's build, under Wine) measures the codec alone.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#if ZENK_BENCH_MSGPACK
#include <msgpack.hpp>
#endif

#include "codec/asn_codec.h"
#include "codec/value.h"

namespace {

struct TimingEntry {
    std::string name;
    std::string phase;
    std::int64_t count;
    std::int64_t total;
    std::int64_t failures;
};

struct Message {
    // Our form.
    codec::ValueList values;
    // msgpack's form of the same data.
    std::int64_t command = 0;
    std::int64_t requestNumber = 0;
    std::int64_t kind = 0;
    std::int64_t revision = 0;
    std::vector<TimingEntry> timings;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string sid;
    std::int64_t code = 0;
};

enum Case { kTimings = 0, kSettings = 1, kRequest117 = 2 };

Message timingsReport() {
    static const char* names[] = {"stat.serialization", "stat.encryption",
                                  "stat.command.latency.primary", "stat.connection.primary",
                                  "stat.user.action"};
    static const char* phases[] = {"pack",     "unpack",   "encode.2",           "decode.2",
                                   "response", "session",  "install.downloadOk", "install.run",
                                   "connect",  "handshake"};
    Message m;
    m.command = 0;
    m.requestNumber = 17;
    m.kind = 4;
    for (int i = 0; i < 50; ++i) {
        m.timings.push_back({names[i % 5], phases[i / 5], 1 + i * 37 % 900, 3 + i * 7919 % 250000,
                             i % 7 == 0 ? 1 : 0});
    }
    auto* entries = new codec::Array();
    for (const TimingEntry& e : m.timings) {
        auto* key = new codec::Array();
        key->add(new codec::String(e.name));
        key->add(new codec::String(e.phase));
        auto* counters = new codec::GLongArray();
        counters->add(e.count);
        counters->add(e.total);
        counters->add(e.failures);
        auto* entry = new codec::Array();
        entry->add(key);
        entry->add(counters);
        entries->add(entry);
    }
    m.values = {new codec::Long(m.command), new codec::Long(m.requestNumber),
                new codec::Long(m.kind), entries};
    return m;
}

Message settingsPush() {
    static const char* keys[] = {"installer.serverName",      "installer.filePath",
                                 "installer.tryConnectCount", "installer.trySendRequestCount",
                                 "installer.tryReadCount",    "install.reloadCount",
                                 "connect.timeout",           "request.timeout",
                                 "stat.serialization",        "stat.encryption"};
    static const char* values[] = {"dl.example.net",
                                   "/bt/_win_int/zenk_setup.exe",
                                   "100",
                                   "20",
                                   "30",
                                   "3",
                                   "10000",
                                   "20000",
                                   "stat.serialization",
                                   "stat.encryption"};
    Message m;
    m.command = 0;
    m.kind = 2;
    m.revision = 12;
    for (int i = 0; i < 40; ++i) {
        m.settings.emplace_back(std::string(keys[i % 10]) + (i < 10 ? "" : "." + std::to_string(i)),
                                values[i % 10]);
    }
    auto* pairs = new codec::Collection();
    for (const auto& [key, value] : m.settings) {
        pairs->add(new codec::String(key));
        pairs->add(new codec::String(value));
    }
    m.values = {new codec::Long(m.command), nullptr, new codec::Long(m.kind),
                new codec::Long(m.revision), pairs};
    return m;
}

Message request117() {
    Message m;
    m.command = 117;
    m.requestNumber = 5;
    m.sid = "S-1-5-21-3623811015-3361044348-30300820-1013";
    m.code = 10;
    m.values = {new codec::Long(m.command), new codec::Long(m.requestNumber),
                new codec::String(m.sid), new codec::Long(m.code)};
    return m;
}

Message make(Case which) {
    switch (which) {
        case kTimings:
            return timingsReport();
        case kSettings:
            return settingsPush();
        default:
            return request117();
    }
}

#if ZENK_BENCH_MSGPACK
void packMsgpack(msgpack::packer<msgpack::sbuffer>& pk, const Message& m, Case which) {
    switch (which) {
        case kTimings:
            pk.pack_array(4);
            pk.pack(m.command);
            pk.pack(m.requestNumber);
            pk.pack(m.kind);
            pk.pack_array(static_cast<std::uint32_t>(m.timings.size()));
            for (const TimingEntry& e : m.timings) {
                pk.pack_array(2);
                pk.pack_array(2);
                pk.pack(e.name);
                pk.pack(e.phase);
                pk.pack_array(3);
                pk.pack(e.count);
                pk.pack(e.total);
                pk.pack(e.failures);
            }
            break;
        case kSettings:
            pk.pack_array(5);
            pk.pack(m.command);
            pk.pack_nil();
            pk.pack(m.kind);
            pk.pack(m.revision);
            pk.pack_array(static_cast<std::uint32_t>(m.settings.size() * 2));
            for (const auto& [key, value] : m.settings) {
                pk.pack(key);
                pk.pack(value);
            }
            break;
        default:
            pk.pack_array(4);
            pk.pack(m.command);
            pk.pack(m.requestNumber);
            pk.pack(m.sid);
            pk.pack(m.code);
            break;
    }
}

msgpack::sbuffer msgpackBytes(const Message& m, Case which) {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> pk(buffer);
    packMsgpack(pk, m, which);
    return buffer;
}

#endif

void setCounters(benchmark::State& state, const Message& m, [[maybe_unused]] Case which) {
    codec::AsnCodec codec;
    state.counters["zenk_bytes"] = static_cast<double>(codec.encode(m.values).size());
#if ZENK_BENCH_MSGPACK
    state.counters["msgpack_bytes"] = static_cast<double>(msgpackBytes(m, which).size());
#endif
}

void BM_ZenkEncode(benchmark::State& state) {
    const auto which = static_cast<Case>(state.range(0));
    Message m = make(which);
    codec::AsnCodec codec;
    std::size_t bytes = 0;
    for (auto _ : state) {
        common::ByteVector out = codec.encode(m.values);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    setCounters(state, m, which);
    codec::deleteValues(m.values);
}

#if ZENK_BENCH_MSGPACK
void BM_MsgpackEncode(benchmark::State& state) {
    const auto which = static_cast<Case>(state.range(0));
    Message m = make(which);
    std::size_t bytes = 0;
    for (auto _ : state) {
        msgpack::sbuffer buffer;
        msgpack::packer<msgpack::sbuffer> pk(buffer);
        packMsgpack(pk, m, which);
        bytes = buffer.size();
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    setCounters(state, m, which);
    codec::deleteValues(m.values);
}

#endif

void BM_ZenkDecode(benchmark::State& state) {
    const auto which = static_cast<Case>(state.range(0));
    Message m = make(which);
    codec::AsnCodec codec;
    const common::ByteVector wire = codec.encode(m.values);
    for (auto _ : state) {
        codec::ValueList decoded = codec.decode(wire);
        benchmark::DoNotOptimize(decoded.data());
        codec::deleteValues(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
    setCounters(state, m, which);
    codec::deleteValues(m.values);
}

#if ZENK_BENCH_MSGPACK
void BM_MsgpackDecode(benchmark::State& state) {
    const auto which = static_cast<Case>(state.range(0));
    Message m = make(which);
    const msgpack::sbuffer wire = msgpackBytes(m, which);
    for (auto _ : state) {
        msgpack::object_handle handle = msgpack::unpack(wire.data(), wire.size());
        benchmark::DoNotOptimize(handle.get().via.array.ptr);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
    setCounters(state, m, which);
    codec::deleteValues(m.values);
}

#endif

#if ZENK_BENCH_MSGPACK
// msgpack's tree lives in a zone that is freed as a whole; a receiver that keeps the data (as
// our decoded values are kept) converts it into owned structs. This is that full path.
Message ownedFromMsgpack(const msgpack::object& root, Case which) {
    Message m;
    const msgpack::object* top = root.via.array.ptr;
    m.command = top[0].as<std::int64_t>();
    switch (which) {
        case kTimings: {
            m.requestNumber = top[1].as<std::int64_t>();
            m.kind = top[2].as<std::int64_t>();
            const msgpack::object_array& entries = top[3].via.array;
            m.timings.reserve(entries.size);
            for (std::uint32_t i = 0; i < entries.size; ++i) {
                const msgpack::object* entry = entries.ptr[i].via.array.ptr;
                const msgpack::object* key = entry[0].via.array.ptr;
                const msgpack::object* counters = entry[1].via.array.ptr;
                m.timings.push_back({key[0].as<std::string>(), key[1].as<std::string>(),
                                     counters[0].as<std::int64_t>(), counters[1].as<std::int64_t>(),
                                     counters[2].as<std::int64_t>()});
            }
            break;
        }
        case kSettings: {
            m.kind = top[2].as<std::int64_t>();
            m.revision = top[3].as<std::int64_t>();
            const msgpack::object_array& pairs = top[4].via.array;
            m.settings.reserve(pairs.size / 2);
            for (std::uint32_t i = 0; i + 1 < pairs.size; i += 2)
                m.settings.emplace_back(pairs.ptr[i].as<std::string>(),
                                        pairs.ptr[i + 1].as<std::string>());
            break;
        }
        default:
            m.requestNumber = top[1].as<std::int64_t>();
            m.sid = top[2].as<std::string>();
            m.code = top[3].as<std::int64_t>();
            break;
    }
    return m;
}

void BM_MsgpackDecodeOwned(benchmark::State& state) {
    const auto which = static_cast<Case>(state.range(0));
    Message m = make(which);
    const msgpack::sbuffer wire = msgpackBytes(m, which);
    for (auto _ : state) {
        msgpack::object_handle handle = msgpack::unpack(wire.data(), wire.size());
        Message owned = ownedFromMsgpack(handle.get(), which);
        benchmark::DoNotOptimize(owned.timings.data());
        benchmark::DoNotOptimize(owned.settings.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
    setCounters(state, m, which);
    codec::deleteValues(m.values);
}

#endif

void BM_MemcpyEncoded(benchmark::State& state) {
    const auto which = static_cast<Case>(state.range(0));
    Message m = make(which);
    codec::AsnCodec codec;
    const common::ByteVector wire = codec.encode(m.values);
    std::vector<std::uint8_t> target(wire.size());
    for (auto _ : state) {
        std::memcpy(target.data(), wire.data(), wire.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
    setCounters(state, m, which);
    codec::deleteValues(m.values);
}

void cases(benchmark::internal::Benchmark* b) {
    b->ArgName("msg");
    b->Arg(kTimings)->Arg(kSettings)->Arg(kRequest117);
}

}  // namespace

// msg/0: timings report of 50 entries, msg/1: settings push of 40 pairs, msg/2: request 117.
BENCHMARK(BM_ZenkEncode)->Apply(cases);
#if ZENK_BENCH_MSGPACK
BENCHMARK(BM_MsgpackEncode)->Apply(cases);
#endif
BENCHMARK(BM_ZenkDecode)->Apply(cases);
#if ZENK_BENCH_MSGPACK
BENCHMARK(BM_MsgpackDecode)->Apply(cases);
#endif
#if ZENK_BENCH_MSGPACK
BENCHMARK(BM_MsgpackDecodeOwned)->Apply(cases);
#endif
BENCHMARK(BM_MemcpyEncoded)->Apply(cases);
