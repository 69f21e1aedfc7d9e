// Arbitrary bytes into the value decoder: no crash, leak or undefined behaviour, and no read
// outside the input (the decoder reads the fuzzer's own buffer in place, so ASan sees any
// overrun), whatever the lengths claim. The decoder must agree with the decoding rules read
// one field at a time (tests/codec/reference_decoder.h) on every input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/asn_codec.h"
#include "codec/diagnostics.h"
#include "codec/reference_decoder.h"  // tests/codec

namespace {

class Recorder : public codec::DiagnosticSink {
  public:
    void write(std::string_view text) override { written.append(text); }
    std::string written;
};

class Closes : public codec::CodecErrorListener {
  public:
    void close() override { ++count; }
    int count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Recorder recorder;
    codec::setDiagnosticSink(&recorder);
    codec::AsnCodec codec;
    Closes closes;
    codec.setErrorListener(&closes);
    recorder.written.clear();
    codec::OwnedValues values(codec.decode(data, size));
    // An error empties the result and tells the listener exactly once.
    if (closes.count > 1 || (closes.count == 1 && values.size() != 0)) std::abort();
    const std::string decodedText = std::move(recorder.written);
    const int decodedCloses = closes.count;
    recorder.written.clear();
    closes.count = 0;
    codec::testing::ReferenceDecoder reference;
    codec::OwnedValues expected(reference.decode(data, size));
    if (recorder.written != decodedText || reference.closes != decodedCloses ||
        codec::describeValues(values.values()) != codec::describeValues(expected.values()))
        std::abort();
    return 0;
}
