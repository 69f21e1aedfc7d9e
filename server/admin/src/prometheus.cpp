#include "prometheus.h"

#include <cstdio>
#include <string_view>

namespace admin {

namespace {

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::string_view labels, double value) {
    char number[64];
    std::snprintf(number, sizeof number, "%.17g", value);
    out.append(name).append(labels).append(" ").append(number).append("\n");
}

}  // namespace

std::string prometheusText(const metrics::LiveSnapshot& s) {
    constexpr double kMicrosPerSecond = 1e6;
    std::string out;
    family(out, "zenk_connections_open", "gauge", "Statistics connections open now.");
    sample(out, "zenk_connections_open", "", static_cast<double>(s.openConnections));
    family(out, "zenk_connections_total", "counter", "Statistics connections accepted.");
    sample(out, "zenk_connections_total", "", static_cast<double>(s.connectionsTotal));
    family(out, "zenk_messages_total", "counter", "Messages received, by kind.");
    for (std::size_t i = 0; i < metrics::kMessageKinds; ++i) {
        std::string labels = "{kind=\"";
        labels.append(metrics::messageKindName(static_cast<metrics::MessageKind>(i))).append("\"}");
        sample(out, "zenk_messages_total", labels, static_cast<double>(s.messages[i]));
    }
    family(out, "zenk_file_check_verdicts_total", "counter", "File check verdicts sent.");
    sample(out, "zenk_file_check_verdicts_total", "{verdict=\"true\"}",
           static_cast<double>(s.verdictsTrue));
    sample(out, "zenk_file_check_verdicts_total", "{verdict=\"false\"}",
           static_cast<double>(s.verdictsFalse));
    family(out, "zenk_writer_queue_depth", "gauge", "Events waiting for the store's writer.");
    sample(out, "zenk_writer_queue_depth", "", static_cast<double>(s.queueDepth));
    family(out, "zenk_writer_drops_total", "counter", "Events the full writer queue refused.");
    sample(out, "zenk_writer_drops_total", "", static_cast<double>(s.drops));
    family(out, "zenk_store_commit_seconds", "summary", "Time of one committed group of events.");
    sample(out, "zenk_store_commit_seconds_sum", "",
           static_cast<double>(s.commitMicrosTotal) / kMicrosPerSecond);
    sample(out, "zenk_store_commit_seconds_count", "", static_cast<double>(s.commits));
    family(out, "zenk_store_commit_seconds_max", "gauge", "Longest committed group so far.");
    sample(out, "zenk_store_commit_seconds_max", "",
           static_cast<double>(s.commitMicrosMax) / kMicrosPerSecond);
    return out;
}

}  // namespace admin
