#include <cstdio>

#include <nlohmann/json.hpp>

#include "action_names.h"
#include "commands.h"
#include "log/log.h"
#include "options.h"
#include "store/event_store.h"
#include "table.h"
#include "time_text.h"
#include "usage.h"

namespace app {
namespace {

using Json = nlohmann::ordered_json;

Json reportJson(const store::Report& r) {
    Json j = Json::object();
    j["sessions"] = r.sessions;
    Json commands = Json::object();
    for (const auto& [code, count] : r.commands) commands[std::to_string(code)] = count;
    j["commands"] = std::move(commands);
    j["file_checks"] = Json{{"confirmed", r.confirmed}, {"rejected", r.rejected}};
    Json timings = Json::array();
    for (const auto& t : r.timings) {
        timings.push_back(Json{{"name", t.name},
                               {"phase", t.phase},
                               {"count", t.count},
                               {"total_ms", t.totalMs},
                               {"failures", t.failures}});
    }
    j["timings"] = std::move(timings);
    j["funnel"] = Json{{"started", r.funnel.started},
                       {"downloaded", r.funnel.downloaded},
                       {"confirmed", r.funnel.confirmed},
                       {"launched", r.funnel.launched}};
    return j;
}

std::string reportText(const store::Report& r) {
    std::string out = "sessions  " + std::to_string(r.sessions) + "\n\ncommands\n";
    Table commands({"code", "count"});
    for (const auto& [code, count] : r.commands)
        commands.add({std::to_string(code), std::to_string(count)});
    out += commands.text() + "\nfile checks\n";
    Table checks({"verdict", "count"});
    checks.add({"confirmed", std::to_string(r.confirmed)});
    checks.add({"rejected", std::to_string(r.rejected)});
    out += checks.text() + "\ntimings\n";
    Table timings({"name", "phase", "count", "total_ms", "failures"});
    for (const auto& t : r.timings) {
        timings.add({t.name, t.phase, std::to_string(t.count), std::to_string(t.totalMs),
                     std::to_string(t.failures)});
    }
    out += timings.text() + "\nfunnel\n";
    Table funnel({"step", "count"});
    funnel.add({"started", std::to_string(r.funnel.started)});
    funnel.add({"downloaded", std::to_string(r.funnel.downloaded)});
    funnel.add({"confirmed", std::to_string(r.funnel.confirmed)});
    funnel.add({"launched", std::to_string(r.funnel.launched)});
    return out + funnel.text();
}

}  // namespace

int reportCommand(const std::vector<std::string>& args) {
    ParsedOptions o = parseOptions(args, {"--config", "--since"}, {"--json"});
    if (o.has("--help")) {
        std::fputs(kReportUsage, stdout);
        return kExitOk;
    }
    if (o.error.empty() && !o.words.empty()) o.error = "unexpected \"" + o.words.front() + "\"";
    if (o.error.empty() && !o.value("--config")) o.error = "--config FILE is required";
    store::ReportQuery query;
    if (o.error.empty()) {
        if (auto since = o.value("--since")) {
            query.sinceMs = parseDay(*since);
            if (!query.sinceMs) o.error = "--since takes a day YYYY-MM-DD, not \"" + *since + "\"";
        }
    }
    if (!o.error.empty()) {
        logUsageError("report", o.error);
        return kExitUsage;
    }
    auto cfg = loadConfigOrLog(*o.value("--config"));
    if (!cfg) return kExitUsage;
    query.actionNames = actionStatisticNames(*cfg);

    auto opened = store::openStore(*cfg, store::OpenMode::ReadOnly);
    if (!opened) {
        slog::error("cannot open the database", {{"error", opened.error}});
        return kExitFailure;
    }
    auto report = (*opened.value)->report(query);
    if (!report) {
        slog::error("cannot read the database", {{"error", report.error}});
        return kExitFailure;
    }
    if (o.has("--json")) {
        std::printf(
            "%s\n",
            reportJson(*report.value).dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    } else {
        std::fputs(reportText(*report.value).c_str(), stdout);
    }
    return kExitOk;
}

}  // namespace app
