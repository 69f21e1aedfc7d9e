// RC4 against OpenSSL's (legacy provider), and the frame assembler against memcpy.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <vector>

#include "platform/testing/virtual_loop.h"
#include "transport/cipher.h"
#include "transport/frame_assembler.h"
#include "transport/socket_transport.h"

namespace {

const common::ByteVector kKey{0x1a, 0xda, 0x31, 0xd5, 0xcf, 0x68, 0x82, 0x21,
                              0xc1, 0x09, 0x16, 0x39, 0x08, 0xeb, 0xe5, 0x1d};

common::ByteVector packet(std::size_t n) {
    common::ByteVector v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return v;
}

// Ours, as the channels use it: keystream restarted from the scheduled state for every packet.
void BM_Rc4_Ours(benchmark::State& state) {
    transport::Rc4Cipher rc4;
    rc4.setKey(kKey);
    const auto in = packet(static_cast<std::size_t>(state.range(0)));
    common::ByteVector out(in.size());
    for (auto _ : state) {
        rc4.apply(in.data(), out.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Rc4_Ours)->Arg(1024)->Arg(65536);

// The product's call: encrypt returns a new vector.
void BM_Rc4_OursEncrypt(benchmark::State& state) {
    transport::Rc4Cipher rc4;
    rc4.setKey(kKey);
    const auto in = packet(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto out = rc4.encrypt(in);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Rc4_OursEncrypt)->Arg(1024)->Arg(65536);

struct OpenSslRc4 {
    OpenSslRc4() {
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        base = OSSL_PROVIDER_load(nullptr, "default");
        cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
        ctx = EVP_CIPHER_CTX_new();
        ok = legacy && cipher && ctx &&
             EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) &&
             EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(kKey.size())) && rekey();
    }
    bool rekey() { return EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey.data(), nullptr) == 1; }
    ~OpenSslRc4() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
        if (legacy) OSSL_PROVIDER_unload(legacy);
        if (base) OSSL_PROVIDER_unload(base);
    }
    OSSL_PROVIDER* legacy = nullptr;
    OSSL_PROVIDER* base = nullptr;
    EVP_CIPHER* cipher = nullptr;
    EVP_CIPHER_CTX* ctx = nullptr;
    bool ok = false;
};

// OpenSSL's keystream running on from packet to packet: its raw speed (the strict peer).
void BM_Rc4_OpenSsl(benchmark::State& state) {
    OpenSslRc4 ossl;
    if (!ossl.ok) {
        state.SkipWithError("OpenSSL RC4 (legacy provider) unavailable");
        return;
    }
    const auto in = packet(static_cast<std::size_t>(state.range(0)));
    common::ByteVector out(in.size());
    int len = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ossl.ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Rc4_OpenSsl)->Arg(1024)->Arg(65536);

// OpenSSL doing what our packets need: the keystream restarted (re-keyed) for every packet.
void BM_Rc4_OpenSslRekeyed(benchmark::State& state) {
    OpenSslRc4 ossl;
    if (!ossl.ok) {
        state.SkipWithError("OpenSSL RC4 (legacy provider) unavailable");
        return;
    }
    const auto in = packet(static_cast<std::size_t>(state.range(0)));
    common::ByteVector out(in.size());
    int len = 0;
    for (auto _ : state) {
        ossl.rekey();
        EVP_EncryptUpdate(ossl.ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Rc4_OpenSslRekeyed)->Arg(1024)->Arg(65536);

// 64 KB of small frames; 1 KB chunks cut them anywhere (payload sizes chosen so frames
// straddle the chunk borders).
constexpr std::size_t kStreamBytes = 64 * 1024;
constexpr std::size_t kChunk = 1024;

common::ByteVector smallFrameStream(std::size_t payload) {
    common::ByteVector s;
    std::uint8_t b = 0;
    while (s.size() + payload + 2 <= kStreamBytes) {
        s.push_back(static_cast<std::uint8_t>(payload >> 8));
        s.push_back(static_cast<std::uint8_t>(payload & 0xFF));
        for (std::size_t i = 0; i < payload; ++i) s.push_back(b++);
    }
    // Pad with empty frames so every pass starts on a frame border.
    while (s.size() + 2 <= kStreamBytes) s.insert(s.end(), {0, 0});
    return s;
}

// A queue that keeps frames in one reused buffer: one copy per run of whole frames.
struct FlatOwner : transport::FrameOwner {
    common::ByteVector bytes = common::ByteVector(2 * kStreamBytes);
    std::size_t used = 0;
    std::size_t count = 0;
    void queueFrame(const std::uint8_t* data, std::size_t size) override {
        bytes[used] = static_cast<std::uint8_t>(size >> 8);
        bytes[used + 1] = static_cast<std::uint8_t>(size & 0xFF);
        std::memcpy(bytes.data() + used + 2, data, size);
        used += size + 2;
        ++count;
    }
    void queueFrames(const std::uint8_t* run, std::size_t size, std::size_t n) override {
        std::memcpy(bytes.data() + used, run, size);
        used += size;
        count += n;
    }
    void disconnect() override {}
};

class Assembler : public transport::FrameAssembler {
  public:
    explicit Assembler(transport::FrameOwner* o) : FrameAssembler(o) {}
};

void BM_Assembler_Feed(benchmark::State& state) {
    const auto stream = smallFrameStream(static_cast<std::size_t>(state.range(0)));
    FlatOwner owner;
    Assembler assembler(&owner);
    for (auto _ : state) {
        for (std::size_t p = 0; p < stream.size(); p += kChunk) assembler.feed(&stream[p], kChunk);
        benchmark::DoNotOptimize(owner.bytes.data());
        owner.used = 0;
        owner.count = 0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_Assembler_Feed)->Arg(40)->Arg(100)->Arg(250);

struct NullListener : transport::ConnectionListener {
    std::size_t bytes = 0;
    void onData(const common::ByteVector& frame) override { bytes += frame.size(); }
    void onClosed() override {}
};

// The product's whole path: feed into the socket transport's queue, then one delivery tick
// cutting the frames apart into onData calls.
void BM_Assembler_FeedAndDeliverTransport(benchmark::State& state) {
    const auto stream = smallFrameStream(static_cast<std::size_t>(state.range(0)));
    platform::testing::ScopedVirtualLoop loop;
    NullListener listener;
    transport::SocketTransport t(&listener);
    for (auto _ : state) {
        for (std::size_t p = 0; p < stream.size(); p += kChunk) t.feed(&stream[p], kChunk);
        loop->advance(transport::SocketTransport::kDeliveryPeriodMs);
    }
    benchmark::DoNotOptimize(listener.bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_Assembler_FeedAndDeliverTransport)->Arg(40)->Arg(100)->Arg(250);

// The limit: copying the same 1 KB chunks into a buffer.
void BM_Assembler_Memcpy(benchmark::State& state) {
    const auto stream = smallFrameStream(40);
    common::ByteVector out(kStreamBytes);
    for (auto _ : state) {
        for (std::size_t p = 0; p < stream.size(); p += kChunk)
            std::memcpy(out.data() + p, stream.data() + p, kChunk);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_Assembler_Memcpy);

}  // namespace
