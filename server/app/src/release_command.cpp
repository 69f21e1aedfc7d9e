#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "file_digest.h"
#include "log/log.h"
#include "options.h"
#include "store/event_store.h"
#include "table.h"
#include "time_text.h"
#include "usage.h"

namespace app {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxChannelLength = 64;
constexpr std::size_t kMaxNameLength = 255;

// Channels end up in URLs and file names of later tools: keep them plain.
bool goodChannel(const std::string& c) {
    if (c.empty() || c.size() > kMaxChannelLength) return false;
    for (char ch : c) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
        if (!ok) return false;
    }
    return true;
}

bool goodName(const std::string& n) {
    if (n.empty() || n.size() > kMaxNameLength) return false;
    for (unsigned char ch : n) {
        if (ch < 0x20 || ch == 0x7f) return false;
    }
    return true;
}

Json releaseJson(const registry::Release& r) {
    Json j = Json::object();
    j["id"] = r.id;
    j["md5"] = r.md5;
    j["sha256"] = r.sha256;
    j["size"] = r.size;
    j["channel"] = r.channel;
    j["name"] = r.name;
    return j;
}

std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::unique_ptr<store::EventStore> openOrLog(const config::Config& cfg, store::OpenMode mode) {
    auto opened = store::openStore(cfg, mode);
    if (!opened) {
        slog::error("cannot open the database", {{"error", opened.error}});
        return nullptr;
    }
    return std::move(*opened.value);
}

int add(const ParsedOptions& o, const config::Config& cfg) {
    if (o.words.size() != 2) {
        logUsageError("release add", "give one file: release add --config FILE PATH");
        return kExitUsage;
    }
    const std::string path = o.words[1];
    std::string channel = o.value("--channel").value_or(std::string(registry::kDefaultChannel));
    std::string name = o.value("--name").value_or(std::filesystem::path(path).filename().string());
    if (!goodChannel(channel)) {
        logUsageError("release add", "--channel: 1 to 64 of A-Z a-z 0-9 . _ -");
        return kExitUsage;
    }
    if (!goodName(name)) {
        logUsageError("release add", "--name: 1 to 255 characters, no control characters");
        return kExitUsage;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        slog::error("cannot publish the file", {{"path", path}, {"error", "not a regular file"}});
        return kExitFailure;
    }
    DigestResult d = digestFile(path);
    if (!d.digest) {
        slog::error("cannot publish the file", {{"path", path}, {"error", d.error}});
        return kExitFailure;
    }
    auto db = openOrLog(cfg, store::OpenMode::ReadWrite);
    if (!db) return kExitFailure;
    store::NewRelease r{d.digest->md5, d.digest->sha256, d.digest->size, channel,
                        name,          unixNowMs()};
    auto added = db->addRelease(r);
    if (!added) {
        slog::error("cannot publish the file", {{"path", path}, {"error", added.error}});
        return kExitFailure;
    }
    std::printf("%s\n", dump(releaseJson(*added.value)).c_str());
    return kExitOk;
}

int list(const ParsedOptions& o, const config::Config& cfg) {
    if (o.words.size() != 1) {
        logUsageError("release list", "release list takes no other words");
        return kExitUsage;
    }
    auto db = openOrLog(cfg, store::OpenMode::ReadOnly);
    if (!db) return kExitFailure;
    auto releases = db->listReleases();
    if (!releases) {
        slog::error("cannot read the releases", {{"error", releases.error}});
        return kExitFailure;
    }
    if (o.has("--json")) {
        Json all = Json::array();
        for (const auto& r : *releases.value) {
            Json j = releaseJson(r);
            j["added"] = isoTime(r.addedMs);
            j["revoked"] = r.revokedMs ? Json(isoTime(*r.revokedMs)) : Json(nullptr);
            all.push_back(std::move(j));
        }
        std::printf("%s\n", dump(all).c_str());
        return kExitOk;
    }
    Table t({"id", "channel", "size", "md5", "added", "revoked", "name"});
    for (const auto& r : *releases.value) {
        t.add({std::to_string(r.id), r.channel, std::to_string(r.size), r.md5, isoTime(r.addedMs),
               r.revokedMs ? isoTime(*r.revokedMs) : "-", r.name});
    }
    std::fputs(t.text().c_str(), stdout);
    return kExitOk;
}

int revoke(const ParsedOptions& o, const config::Config& cfg) {
    if (o.words.size() != 2) {
        logUsageError("release revoke", "give one release id: release revoke --config FILE ID");
        return kExitUsage;
    }
    const std::string& text = o.words[1];
    std::int64_t id = 0;
    try {
        std::size_t used = 0;
        id = std::stoll(text, &used);
        if (used != text.size() || id <= 0) throw std::invalid_argument(text);
    } catch (const std::exception&) {
        logUsageError("release revoke", "a release id is a positive number, not \"" + text + "\"");
        return kExitUsage;
    }
    auto db = openOrLog(cfg, store::OpenMode::ReadWrite);
    if (!db) return kExitFailure;
    auto revoked = db->revokeRelease(id, unixNowMs());
    if (!revoked) {
        slog::error("cannot revoke the release", {{"id", id}, {"error", revoked.error}});
        return kExitFailure;
    }
    Json j = releaseJson(*revoked.value);
    j["revoked"] = isoTime(*revoked.value->revokedMs);
    std::printf("%s\n", dump(j).c_str());
    return kExitOk;
}

}  // namespace

int releaseCommand(const std::vector<std::string>& args) {
    ParsedOptions o = parseOptions(args, {"--config", "--channel", "--name"}, {"--json"});
    if (o.has("--help")) {
        std::fputs(kReleaseUsage, stdout);
        return kExitOk;
    }
    if (!o.error.empty()) {
        logUsageError("release", o.error);
        return kExitUsage;
    }
    const std::string action = o.words.empty() ? "" : o.words.front();
    if (action != "add" && action != "list" && action != "revoke") {
        logUsageError("release", "say add, list or revoke; see zenk-server release --help");
        return kExitUsage;
    }
    if ((o.value("--channel") || o.value("--name")) && action != "add") {
        logUsageError("release " + action, "--channel and --name belong to release add");
        return kExitUsage;
    }
    if (o.has("--json") && action != "list") {
        logUsageError("release " + action, "--json belongs to release list");
        return kExitUsage;
    }
    auto path = o.value("--config");
    if (!path) {
        logUsageError("release " + action, "--config FILE is required");
        return kExitUsage;
    }
    auto cfg = loadConfigOrLog(*path);
    if (!cfg) return kExitUsage;
    if (action == "add") return add(o, *cfg);
    if (action == "list") return list(o, *cfg);
    return revoke(o, *cfg);
}

}  // namespace app
