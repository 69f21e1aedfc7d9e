#pragma once
// Command-line options of zenk-statserver.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace statserver {

struct Options {
    // Statistics protocol.
    int port = 9080;  // 0 = any free port
    bool statEnabled = true;
    int cipher = 2;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> resources;  // host order
    std::string settingsFile;
    bool defaultSettings = true;
    std::string setupFile;  // the file whose MD5 passes the check
    int pingIntervalMs = 0;
    std::vector<std::string> pushTexts;
    bool pushCode23 = false;

    // Misbehaviours.
    bool rejectChecks = false;
    bool noAnswer = false;
    bool noHandshake = false;
    int errorAnswer = -1;  // error code of a 238 answer to every request; -1 off
    bool closeAfterHandshake = false;
    bool garbage = false;
    bool oversized = false;
    int delayMs = 0;
    int pingFlood = 0;  // pings sent in one burst after the settings, without reading

    // HTTP.
    int httpPort = -1;  // -1 off, 0 any free port
    std::string serveFile;
    std::string urlPath = "/bt/_win_int/zenk_setup.exe";
    bool http404 = false;
    long long httpRate = 0;  // bytes per second, 0 unlimited

    // Output.
    std::string logFile;
    std::string readyFile;
};

struct ParseResult {
    enum Kind { Run, Help, Error } kind = Run;
    std::string message;  // for Error
};

ParseResult parseOptions(const std::vector<std::string>& args, Options& options);
std::string helpText();

}  // namespace statserver
