#include "api_json.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

namespace admin {

namespace {

using nlohmann::json;

// Record values are 8-bit texts from the field; a byte that is not UTF-8 must not fail the
// whole answer, so it is replaced.
std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json funnelObject(const Funnel& f) {
    return json{{"started", f.started},
                {"downloaded", f.downloaded},
                {"confirmed", f.confirmed},
                {"launched", f.launched}};
}

// Share of the previous stage, in percent with one decimal; null when that stage is empty.
json percentOf(std::int64_t part, std::int64_t whole) {
    constexpr double kPercent = 100.0;
    constexpr double kOneDecimal = 10.0;
    if (whole <= 0) return nullptr;
    return std::round(kPercent * kOneDecimal * static_cast<double>(part) /
                      static_cast<double>(whole)) /
           kOneDecimal;
}

json conversion(const Funnel& f) {
    return json{{"downloaded", percentOf(f.downloaded, f.started)},
                {"confirmed", percentOf(f.confirmed, f.downloaded)},
                {"launched", percentOf(f.launched, f.confirmed)},
                {"overall", percentOf(f.launched, f.started)}};
}

}  // namespace

std::string httpStatusOf(const std::string& record) {
    static const std::array<std::pair<const char*, const char*>, 7> kStatuses{{
        {"install.error.auth", "401"},
        {"install.error.forbidden", "403"},
        {"install.error.notfound", "404"},
        {"install.error.proxy", "407"},
        {"install.error.range416", "416"},
        {"install.error.request", "4xx"},
        {"install.error.server", "5xx"},
    }};
    for (auto& [name, status] : kStatuses) {
        if (record == name) return status;
    }
    return {};
}

std::string reportJson(const Report& r) {
    // Keys in the report command's order, so the two documents are equal byte for byte.
    using Ordered = nlohmann::ordered_json;
    Ordered j = Ordered::object();
    j["sessions"] = r.sessions;
    Ordered commands = Ordered::object();
    for (auto& [code, n] : r.commands) commands[std::to_string(code)] = n;
    j["commands"] = std::move(commands);
    j["file_checks"] = Ordered{{"confirmed", r.confirmed}, {"rejected", r.rejected}};
    Ordered timings = Ordered::array();
    for (auto& t : r.timings) {
        timings.push_back(Ordered{{"name", t.name},
                                  {"phase", t.phase},
                                  {"count", t.count},
                                  {"total_ms", t.totalMs},
                                  {"failures", t.failures}});
    }
    j["timings"] = std::move(timings);
    j["funnel"] = Ordered{{"started", r.funnel.started},
                          {"downloaded", r.funnel.downloaded},
                          {"confirmed", r.funnel.confirmed},
                          {"launched", r.funnel.launched}};
    return j.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string funnelJson(const std::vector<DayFunnel>& days) {
    json list = json::array();
    Funnel total;
    for (auto& d : days) {
        json item = funnelObject(d.funnel);
        item["day"] = d.day;
        item["conversion"] = conversion(d.funnel);
        list.push_back(std::move(item));
        total.started += d.funnel.started;
        total.downloaded += d.funnel.downloaded;
        total.confirmed += d.funnel.confirmed;
        total.launched += d.funnel.launched;
    }
    json sum = funnelObject(total);
    sum["conversion"] = conversion(total);
    return dump(json{{"days", list}, {"total", sum}});
}

std::string failuresJson(const std::vector<DayFailures>& days) {
    json list = json::array();
    std::map<std::string, std::int64_t> totals;
    for (auto& d : days) {
        json counts = json::object();
        for (auto& [name, n] : d.counts) {
            counts[name] = n;
            totals[name] += n;
        }
        list.push_back(json{{"day", d.day}, {"failures", counts}});
    }
    std::vector<std::pair<std::string, std::int64_t>> sorted(totals.begin(), totals.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](auto& a, auto& b) { return a.second > b.second; });
    json causes = json::array();
    for (auto& [name, n] : sorted) {
        json item{{"name", name}, {"count", n}};
        if (auto status = httpStatusOf(name); !status.empty()) item["http_status"] = status;
        causes.push_back(std::move(item));
    }
    return dump(json{{"days", list}, {"total", causes}});
}

std::string timingsJson(const std::vector<TimingRow>& rows) {
    json list = json::array();
    for (auto& t : rows) {
        json item{{"name", t.name},
                  {"phase", t.phase},
                  {"count", t.count},
                  {"failures", t.failures},
                  {"total_ms", t.totalMs}};
        item["mean_ms"] = t.count > 0
                              ? json(static_cast<double>(t.totalMs) / static_cast<double>(t.count))
                              : json(nullptr);
        list.push_back(std::move(item));
    }
    return dump(json{{"timings", list}});
}

std::string releasesJson(const Releases& r) {
    json list = json::array();
    for (auto& row : r.releases) {
        list.push_back(json{{"id", row.id},
                            {"channel", row.channel},
                            {"name", row.name},
                            {"md5", row.md5},
                            {"size", row.size},
                            {"published_ms", row.publishedMs},
                            {"revoked_ms", row.revokedMs ? json(*row.revokedMs) : json(nullptr)},
                            {"confirmed", row.confirmed},
                            {"rejected", row.rejected}});
    }
    return dump(json{{"releases", list}, {"unmatched_rejected", r.unmatchedRejected}});
}

std::string osVersionsJson(const std::vector<OsCount>& rows) {
    json list = json::array();
    for (auto& row : rows)
        list.push_back(json{{"os", row.os}, {"failed_downloads", row.failedDownloads}});
    return dump(json{{"os_versions", list}});
}

std::string liveJson(const metrics::LiveSnapshot& s, double messagesPerSecond) {
    json kinds = json::object();
    for (std::size_t i = 0; i < metrics::kMessageKinds; ++i) {
        kinds[std::string(metrics::messageKindName(static_cast<metrics::MessageKind>(i)))] =
            s.messages[i];
    }
    constexpr double kMicrosPerMs = 1000.0;
    json meanCommit = s.commits > 0 ? json(static_cast<double>(s.commitMicrosTotal) /
                                           static_cast<double>(s.commits) / kMicrosPerMs)
                                    : json(nullptr);
    return dump(json{{"open_connections", s.openConnections},
                     {"connections_total", s.connectionsTotal},
                     {"messages_per_second", messagesPerSecond},
                     {"messages_total", s.messagesTotal()},
                     {"messages", kinds},
                     {"verdicts", {{"true", s.verdictsTrue}, {"false", s.verdictsFalse}}},
                     {"queue_depth", s.queueDepth},
                     {"drops", s.drops},
                     {"commits", s.commits},
                     {"commit_ms_mean", meanCommit},
                     {"commit_ms_max", static_cast<double>(s.commitMicrosMax) / kMicrosPerMs}});
}

std::string errorJson(const std::string& message) {
    return dump(json{{"error", message}});
}

}  // namespace admin
