#include "spool_codec.h"

#include <nlohmann/json.hpp>
#include <variant>

namespace store::spool {
namespace {

using nlohmann::json;

// The payload's kind, by its place in events::Payload.
enum Kind : int {
    kOpened = 0,
    kClosed = 1,
    kCommand = 2,
    kFileCheck = 3,
    kTimings = 4,
    kNotes = 5,
    kUndecodable = 6
};

}  // namespace

std::string encode(const events::Event& event) {
    json j;
    j["s"] = event.session;
    j["t"] = event.atMs;
    j["k"] = static_cast<int>(event.payload.index());
    std::visit(
        [&j](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, events::SessionOpened>) {
                const events::Hello& h = p.hello;
                j["h"] = {h.framing,    h.cipherFamily, h.constant,   h.clientType,
                          h.version[0], h.version[1],   h.version[2], h.tail};
                j["c"] = p.cipher;
                j["p"] = p.peer;
            } else if constexpr (std::is_same_v<T, events::SessionClosed>) {
                j["r"] = p.reason;
            } else if constexpr (std::is_same_v<T, events::Command>) {
                j["u"] = p.user;
                j["c"] = p.code;
                j["w"] = p.word;
            } else if constexpr (std::is_same_v<T, events::FileCheck>) {
                j["m"] = p.md5;
                j["n"] = p.name;
                j["ok"] = p.confirmed;
                if (p.releaseId) j["id"] = *p.releaseId;
            } else if constexpr (std::is_same_v<T, events::Timings>) {
                json rows = json::array();
                for (const auto& e : p.entries)
                    rows.push_back({e.name, e.phase, e.count, e.totalMs, e.failures});
                j["e"] = std::move(rows);
            } else if constexpr (std::is_same_v<T, events::Notes>) {
                j["e"] = p.notes;
            } else {
                j["z"] = p.size;
                j["b"] = json::binary(p.head);
            }
        },
        event.payload);
    // Binary values need a binary format; CBOR keeps every byte and is compact.
    const std::vector<std::uint8_t> bytes = json::to_cbor(j);
    return std::string(bytes.begin(), bytes.end());
}

std::optional<events::Event> decode(const std::string& text) {
    const json j = json::from_cbor(text, true, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    try {
        events::Event e;
        e.session = j.at("s").get<std::uint64_t>();
        e.atMs = j.at("t").get<std::int64_t>();
        switch (j.at("k").get<int>()) {
            case kOpened: {
                events::SessionOpened p;
                const json& h = j.at("h");
                p.hello.framing = h.at(0);
                p.hello.cipherFamily = h.at(1);
                p.hello.constant = h.at(2);
                p.hello.clientType = h.at(3);
                p.hello.version = {h.at(4), h.at(5), h.at(6)};
                p.hello.tail = h.at(7);
                p.cipher = j.at("c");
                p.peer = j.at("p");
                e.payload = std::move(p);
                break;
            }
            case kClosed:
                e.payload = events::SessionClosed{j.at("r")};
                break;
            case kCommand:
                e.payload = events::Command{j.at("u"), j.at("c"), j.at("w")};
                break;
            case kFileCheck: {
                events::FileCheck p{j.at("m"), j.at("n"), j.at("ok"), std::nullopt};
                if (j.contains("id")) p.releaseId = j.at("id").get<std::int64_t>();
                e.payload = std::move(p);
                break;
            }
            case kTimings: {
                events::Timings p;
                for (const json& r : j.at("e"))
                    p.entries.push_back({r.at(0), r.at(1), r.at(2), r.at(3), r.at(4)});
                e.payload = std::move(p);
                break;
            }
            case kNotes:
                e.payload = events::Notes{j.at("e").get<std::vector<std::string>>()};
                break;
            case kUndecodable: {
                events::Undecodable p;
                p.size = j.at("z");
                const auto& bin = j.at("b").get_binary();
                p.head.assign(bin.begin(), bin.end());
                e.payload = std::move(p);
                break;
            }
            default:
                return std::nullopt;
        }
        return e;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

}  // namespace store::spool
