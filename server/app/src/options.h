#pragma once
// A small option reader for the subcommands: "--name value", "--name=value", flags, and the
// words that are not options, in order.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace app {

struct ParsedOptions {
    std::map<std::string, std::string> values;  // "--config" -> "file"
    std::set<std::string> flags;                // "--json"
    std::vector<std::string> words;             // everything else, in order
    std::string error;                          // empty when the arguments were good

    bool has(const std::string& flag) const { return flags.count(flag) != 0; }
    std::optional<std::string> value(const std::string& name) const;
};

// withValue: options that take a value; flags: options that take none ("--help" is always one).
ParsedOptions parseOptions(const std::vector<std::string>& args,
                           const std::set<std::string>& withValue,
                           const std::set<std::string>& flags);

}  // namespace app
