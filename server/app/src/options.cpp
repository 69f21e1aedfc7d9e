#include "options.h"

namespace app {

std::optional<std::string> ParsedOptions::value(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

ParsedOptions parseOptions(const std::vector<std::string>& args,
                           const std::set<std::string>& withValue,
                           const std::set<std::string>& flags) {
    ParsedOptions out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            out.words.push_back(arg);
            continue;
        }
        if (arg == "--") {  // the rest are words, even when they start with "--"
            out.words.insert(out.words.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        std::string name = arg;
        std::optional<std::string> inlineValue;
        if (auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        if (withValue.count(name)) {
            if (inlineValue) {
                out.values[name] = *inlineValue;
            } else if (i + 1 < args.size()) {
                out.values[name] = args[++i];
            } else {
                out.error = "option " + name + " needs a value";
                return out;
            }
        } else if (flags.count(name) || name == "--help") {
            if (inlineValue) {
                out.error = "option " + name + " takes no value";
                return out;
            }
            out.flags.insert(name);
        } else {
            out.error = "unknown option " + name;
            return out;
        }
    }
    return out;
}

}  // namespace app
