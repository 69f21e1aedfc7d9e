// decode -> encode -> decode is stable: whatever the decoder makes of arbitrary bytes, once
// encoded (when the encoder can express it) it decodes to the same values, with no
// diagnostics, and encodes to the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec/asn_codec.h"
#include "codec/diagnostics.h"

namespace {

class Recorder : public codec::DiagnosticSink {
  public:
    void write(std::string_view text) override { seen += text.size() ? 1 : 0; }
    int seen = 0;
};

[[noreturn]] void fail(const char* what, const codec::ValueList& first,
                       const codec::ValueList& second) {
    std::fprintf(stderr, "%s\nfirst  %s\nsecond %s\n", what, codec::describeValues(first).c_str(),
                 codec::describeValues(second).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Recorder recorder;
    codec::setDiagnosticSink(&recorder);
    codec::AsnCodec codec;
    codec::OwnedValues first(codec.decode(data, size));
    if (first.size() == 0) return 0;

    recorder.seen = 0;
    const common::ByteVector bytes = codec.encode(first.values());
    // Refused (too long) or not expressible (a byte array inside an array of arrays).
    if (bytes.empty() || recorder.seen) return 0;

    codec::OwnedValues second(codec.decode(bytes));
    if (recorder.seen)
        fail("decoding an encoded message printed a diagnostic", first.values(), second.values());
    if (!codec::sameValues(first.values(), second.values()))
        fail("values changed on the way through", first.values(), second.values());
    if (codec.encode(second.values()) != bytes)
        fail("encoding is not stable", first.values(), second.values());
    return 0;
}
