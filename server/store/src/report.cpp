#include "store/report.h"

#include <algorithm>

namespace store {

Funnel funnelOf(const std::vector<TimingSum>& timings, const std::vector<std::string>& actionNames,
                std::int64_t confirmed) {
    Funnel f;
    f.confirmed = confirmed;
    for (const TimingSum& t : timings) {
        if (std::find(actionNames.begin(), actionNames.end(), t.name) == actionNames.end())
            continue;
        if (t.phase == "install.run") f.started += t.count;
        if (t.phase == "install.downloadOk") f.downloaded += t.count;
        if (t.phase == "install.runBigInstaller") f.launched += t.count;
    }
    return f;
}

}  // namespace store
