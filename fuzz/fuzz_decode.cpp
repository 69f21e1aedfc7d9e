// Arbitrary bytes into the value decoder: no crash, leak or undefined behaviour, and no read
// outside the input (the decoder reads the fuzzer's own buffer in place, so ASan sees any
// overrun), whatever the lengths claim.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec/asn_codec.h"
#include "codec/diagnostics.h"

namespace {

class Quiet : public codec::DiagnosticSink {
  public:
    void write(std::string_view) override {}
};

class Closes : public codec::CodecErrorListener {
  public:
    void close() override { ++count; }
    int count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Quiet quiet;
    codec::setDiagnosticSink(&quiet);
    codec::AsnCodec codec;
    Closes closes;
    codec.setErrorListener(&closes);
    codec::OwnedValues values(codec.decode(data, size));
    // An error empties the result and tells the listener exactly once.
    if (closes.count > 1 || (closes.count == 1 && values.size() != 0)) std::abort();
    // Walk every decoded value.
    volatile std::size_t length = codec::describeValues(values.values()).size();
    (void)length;
    return 0;
}
