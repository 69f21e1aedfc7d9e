#include "config/config.h"

#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "document.h"

namespace config {
namespace {

using detail::Node;

constexpr std::int64_t kMaxTimeoutMs = 24LL * 3600 * 1000;
constexpr std::int64_t kMaxCommitIntervalMs = 60000;
constexpr std::size_t kMaxConnectionsLimit = 10'000'000;
constexpr std::size_t kMinOutputBytes = kMaxPayload + 2;  // one whole frame must fit
constexpr std::size_t kMaxOutputBytesLimit = std::size_t{1} << 30;
constexpr unsigned kMaxIoThreads = 1024;
constexpr std::size_t kMaxQueueLimit = 100'000'000;
constexpr std::size_t kMaxSpoolLimit = 1'000'000'000;
constexpr std::size_t kMinAdminTokenLength = 16;
constexpr std::size_t kVersionBytes = 3;
constexpr std::int64_t kMaxByte = 255;
constexpr std::int64_t kMaxClientType = 65535;

// A fault found while checking; carries the key path for the message.
struct Fault {
    std::string key;
    std::string what;
};

class Checker {
  public:
    std::optional<Fault> fault;

    bool failed() const { return fault.has_value(); }
    void fail(std::string key, std::string what) {
        if (!fault) fault = Fault{std::move(key), std::move(what)};
    }

    bool expect(const std::string& key, const Node& n, Node::Kind kind, const char* wanted) {
        if (n.kind == kind) return true;
        fail(key, std::string("must be ") + wanted + ", not " + detail::kindName(n.kind));
        return false;
    }

    std::optional<std::int64_t> integer(const std::string& key, const Node& n, std::int64_t lo,
                                        std::int64_t hi) {
        if (!expect(key, n, Node::Kind::Integer, "an integer")) return std::nullopt;
        if (n.integerTooLarge || n.integer < lo || n.integer > hi) {
            fail(key, "must be from " + std::to_string(lo) + " to " + std::to_string(hi));
            return std::nullopt;
        }
        return n.integer;
    }

    std::optional<Endpoint> endpoint(const std::string& key, const Node& n) {
        if (!expect(key, n, Node::Kind::String, "a string \"HOST:PORT\"")) return std::nullopt;
        auto e = parseEndpoint(n.text);
        if (!e)
            fail(key, "must be \"HOST:PORT\" with a port from 0 to 65535, not \"" + n.text + "\"");
        return e;
    }

    void settings(const std::string& key, const Node& n, SettingList& out) {
        if (!expect(key, n, Node::Kind::Object, "an object of texts")) return;
        out.reserve(n.members.size());
        for (const auto& [k, v] : n.members) {
            if (k.empty()) return fail(key, "a setting's key must not be empty");
            if (v.kind != Node::Kind::String)
                return fail(key + "." + k,
                            std::string("must be a string, not ") + detail::kindName(v.kind));
            out.emplace_back(k, v.text);
        }
    }

    void rule(const std::string& key, const Node& n, Rule& out) {
        if (!expect(key, n, Node::Kind::Object, "an object")) return;
        for (const auto& [k, v] : n.members) {
            std::string at = key + "." + k;
            if (k == "match") {
                match(at, v, out);
            } else if (k == "priority") {
                if (auto p = integer(at, v, INT32_MIN, INT32_MAX)) out.priority = *p;
            } else if (k == "settings") {
                settings(at, v, out.settings);
            } else {
                fail(at, "unknown key");
            }
            if (failed()) return;
        }
    }

    void match(const std::string& key, const Node& n, Rule& out) {
        if (!expect(key, n, Node::Kind::Object, "an object")) return;
        for (const auto& [k, v] : n.members) {
            std::string at = key + "." + k;
            if (k == "client_type") {
                if (auto t = integer(at, v, 0, kMaxClientType))
                    out.clientType = static_cast<std::uint16_t>(*t);
            } else if (k == "version") {
                if (!expect(at, v, Node::Kind::Array, "a list of 1 to 3 bytes")) return;
                if (v.items.empty() || v.items.size() > kVersionBytes)
                    return fail(at, "must be a list of 1 to 3 bytes");
                for (std::size_t i = 0; i < v.items.size(); ++i) {
                    auto b = integer(at + "[" + std::to_string(i) + "]", v.items[i], 0, kMaxByte);
                    if (!b) return;
                    out.version.push_back(static_cast<std::uint8_t>(*b));
                }
            } else {
                fail(at, "unknown key");
            }
            if (failed()) return;
        }
    }
};

bool isDatabaseText(const std::string& text) {
    return text == kDefaultDatabase || text.rfind("postgresql://", 0) == 0 ||
           text.rfind("postgres://", 0) == 0;
}

LoadResult check(const Node& root, const std::string& sourceName) {
    Checker c;
    Config cfg;
    bool sawDataDir = false;
    auto fault = [&](const Fault& f) {
        return LoadResult{std::nullopt, sourceName + ": " + f.key + ": " + f.what};
    };
    if (root.kind != Node::Kind::Object)
        return fault(
            {"(top)", std::string("must be an object, not ") + detail::kindName(root.kind)});

    // One entry a key: what it must be and where it goes.
    using Apply = std::function<void(const std::string&, const Node&)>;
    auto limit = [&](auto& field, std::int64_t lo, std::int64_t hi) {
        return Apply([&field, &c, lo, hi](const std::string& k, const Node& n) {
            if (auto v = c.integer(k, n, lo, hi))
                field = static_cast<std::remove_reference_t<decltype(field)>>(*v);
        });
    };
    const std::map<std::string, Apply> keys = {
        {"listen",
         [&](const std::string& k, const Node& n) {
             if (auto e = c.endpoint(k, n)) cfg.listen = *e;
         }},
        {"data_dir",
         [&](const std::string& k, const Node& n) {
             if (!c.expect(k, n, Node::Kind::String, "a string")) return;
             if (n.text.empty()) return c.fail(k, "must not be empty");
             cfg.dataDir = n.text;
             sawDataDir = true;
         }},
        {"cipher", limit(cfg.cipher, 0, 2)},
        {"settings", [&](const std::string& k, const Node& n) { c.settings(k, n, cfg.settings); }},
        {"rules",
         [&](const std::string& k, const Node& n) {
             if (!c.expect(k, n, Node::Kind::Array, "a list of rules")) return;
             cfg.rules.resize(n.items.size());
             for (std::size_t i = 0; i < n.items.size() && !c.failed(); ++i)
                 c.rule(k + "[" + std::to_string(i) + "]", n.items[i], cfg.rules[i]);
         }},
        {"hello_timeout_ms", limit(cfg.helloTimeoutMs, 1, kMaxTimeoutMs)},
        {"idle_timeout_ms", limit(cfg.idleTimeoutMs, 1, kMaxTimeoutMs)},
        {"payload_limit", limit(cfg.payloadLimit, 1, kMaxPayload)},
        {"max_connections", limit(cfg.maxConnections, 1, kMaxConnectionsLimit)},
        {"max_output_bytes", limit(cfg.maxOutputBytes, kMinOutputBytes, kMaxOutputBytesLimit)},
        {"io_threads", limit(cfg.ioThreads, 0, kMaxIoThreads)},
        {"commit_interval_ms", limit(cfg.commitIntervalMs, 1, kMaxCommitIntervalMs)},
        {"queue_limit", limit(cfg.queueLimit, 1, kMaxQueueLimit)},
        {"spool_limit", limit(cfg.spoolLimit, 1, kMaxSpoolLimit)},
        {"store_peer_address",
         [&](const std::string& k, const Node& n) {
             if (c.expect(k, n, Node::Kind::Bool, "true or false"))
                 cfg.storePeerAddress = n.boolean;
         }},
        {"admin_listen",
         [&](const std::string& k, const Node& n) {
             if (auto e = c.endpoint(k, n)) cfg.adminListen = *e;
         }},
        {"admin_token",
         [&](const std::string& k, const Node& n) {
             if (!c.expect(k, n, Node::Kind::String, "a string")) return;
             if (n.text.size() < kMinAdminTokenLength)
                 return c.fail(
                     k, "must be at least " + std::to_string(kMinAdminTokenLength) + " characters");
             cfg.adminToken = n.text;
         }},
        {"database",
         [&](const std::string& k, const Node& n) {
             if (!c.expect(k, n, Node::Kind::String, "a string")) return;
             if (!isDatabaseText(n.text))
                 return c.fail(k, "must be \"sqlite\" or a postgresql:// connection text");
             cfg.database = n.text;
         }},
    };

    for (const auto& [k, v] : root.members) {
        auto it = keys.find(k);
        if (it == keys.end()) {
            c.fail(k, "unknown key");
        } else {
            it->second(k, v);
        }
        if (c.failed()) return fault(*c.fault);
    }
    if (!sawDataDir) return fault({"data_dir", "missing (the folder for the database)"});
    // An admin listener without a token would hand the store to anyone who can reach it.
    if (cfg.adminListen && cfg.adminToken.empty())
        return fault({"admin_token", "missing (required with admin_listen)"});
    return LoadResult{std::move(cfg), {}};
}

}  // namespace

unsigned Config::ioThreadCount() const {
    if (ioThreads != 0) return ioThreads;
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

std::optional<Endpoint> parseEndpoint(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs []
    }
    if (host.empty() || port.empty()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    constexpr unsigned kMaxPort = 65535;
    if (ec != std::errc() || end != port.data() + port.size() || value > kMaxPort)
        return std::nullopt;
    return Endpoint{std::string(host), static_cast<std::uint16_t>(value)};
}

LoadResult parseText(std::string_view text, const std::string& sourceName) {
    detail::ParsedDocument doc = detail::parseDocument(text);
    if (!doc.ok) return LoadResult{std::nullopt, sourceName + ": " + doc.error};
    return check(doc.root, sourceName);
}

LoadResult loadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return LoadResult{std::nullopt, path.string() + ": cannot be read"};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return LoadResult{std::nullopt, path.string() + ": cannot be read"};
    LoadResult r = parseText(text.str(), path.string());
    // Like a private key: a token others can read is a token others can use.
    if (r.config && !r.config->adminToken.empty()) {
        std::error_code ec;
        auto perms = std::filesystem::status(path, ec).permissions();
        using P = std::filesystem::perms;
        if (!ec && (perms & (P::group_read | P::others_read)) != P::none) {
            return LoadResult{std::nullopt, path.string() +
                                                ": admin_token: the file must not be readable by "
                                                "group or others (chmod 600)"};
        }
    }
    if (r.config) {
        r.config->source = path;
        if (r.config->dataDir.is_relative())
            r.config->dataDir = path.parent_path() / r.config->dataDir;
    }
    return r;
}

}  // namespace config
