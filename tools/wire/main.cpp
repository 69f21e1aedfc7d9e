// zenk-wire: the statistics protocol's debugging tool.
//   zenk-wire decode [HEX...]   hex (or standard input) -> the value list as one JSON document
//   zenk-wire encode [JSON...]  JSON (or standard input) -> the encoded bytes as lower-case hex
// Standard output holds only the result; the codec's diagnostics go to standard error.
// Exit 0 on success, 1 on unreadable input, 2 when the decoder flagged an error (prints []).

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "codec/asn_codec.h"
#include "codec/diagnostics.h"
#include "wire_json.h"

namespace {

class ToStandardError : public codec::DiagnosticSink {
  public:
    void write(std::string_view text) override {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputc('\n', stderr);
    }
};

class ErrorSeen : public codec::CodecErrorListener {
  public:
    void close() override { seen = true; }
    bool seen = false;
};

int usage() {
    std::fputs(
        "usage: zenk-wire decode [HEX...]   (hex on standard input when none given)\n"
        "       zenk-wire encode [JSON...]  (JSON on standard input when none given)\n",
        stderr);
    return 1;
}

std::string input(int argc, char** argv) {
    if (argc <= 2) return std::string(std::istreambuf_iterator<char>(std::cin), {});
    std::string text;
    for (int i = 2; i < argc; ++i) {
        if (i > 2) text += ' ';
        text += argv[i];
    }
    return text;
}

int decode(const std::string& text) {
    common::ByteVector bytes;
    std::string error;
    if (!wire::parseHex(text, bytes, error)) {
        std::fprintf(stderr, "zenk-wire: unreadable hex: %s\n", error.c_str());
        return 1;
    }
    codec::AsnCodec codec;
    ErrorSeen errors;
    codec.setErrorListener(&errors);
    codec::OwnedValues values(codec.decode(bytes));
    if (errors.seen) {
        std::fputs("zenk-wire: the decoder found an error in the message\n", stderr);
        std::puts("[]");
        return 2;
    }
    std::puts(wire::toJson(values.values()).dump().c_str());
    return 0;
}

int encode(const std::string& text) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        std::fprintf(stderr, "zenk-wire: unreadable JSON: %s\n", e.what());
        return 1;
    }
    codec::OwnedValues values;
    std::string error;
    if (!wire::fromJson(document, values.values(), error)) {
        std::fprintf(stderr, "zenk-wire: %s\n", error.c_str());
        return 1;
    }
    codec::AsnCodec codec;
    const common::ByteVector bytes = codec.encode(values.values());
    if (bytes.empty() && values.size() != 0) {
        std::fputs("zenk-wire: the message cannot be encoded\n", stderr);
        return 1;
    }
    std::puts(wire::toHex(bytes).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    static ToStandardError toStandardError;
    codec::setDiagnosticSink(&toStandardError);
    const std::string command = argv[1];
    if (command == "decode") return decode(input(argc, argv));
    if (command == "encode") return encode(input(argc, argv));
    return usage();
}
