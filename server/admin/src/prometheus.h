#pragma once

#include <string>

#include "metrics/live_metrics.h"

namespace admin {

// The live figures in the Prometheus text exposition format (version 0.0.4).
std::string prometheusText(const metrics::LiveSnapshot& live);

}  // namespace admin
