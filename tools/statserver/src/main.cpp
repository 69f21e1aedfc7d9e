// zenk-statserver: the reference statistics and configuration server, with a download host.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "codec/diagnostics.h"
#include "options.h"
#include "server.h"
#include "settings_file.h"

namespace {

std::atomic<bool>* stopFlag = nullptr;

extern "C" void onStopSignal(int) {
    if (stopFlag) stopFlag->store(true);
}

// The codec's diagnostics belong on standard error: standard output may be the log.
class StderrSink final : public codec::DiagnosticSink {
  public:
    void write(std::string_view text) override {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputc('\n', stderr);
    }
};

void acceptLoop(statserver::ServerContext& context, platform::Socket listener, bool http) {
    while (!context.stopping.load()) {
        platform::Socket s = platform::acceptConnection(listener, 200);
        if (!s) continue;
        const int id = context.nextConnection.fetch_add(1);
        std::thread([&context, s, id, http] {
            if (http)
                statserver::runHttpConnection(context, s, id);
            else
                statserver::runStatSession(context, s, id);
        }).detach();
    }
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "zenk-statserver: %s\nTry 'zenk-statserver --help' for the options.\n",
                 message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    static StderrSink sink;
    codec::setDiagnosticSink(&sink);

    // Static: connection threads use it until the process ends, which skips its destructor.
    static statserver::ServerContext shared;
    statserver::ServerContext* context = &shared;
    std::vector<std::string> args(argv + 1, argv + argc);
    const statserver::ParseResult parsed = statserver::parseOptions(args, context->options);
    if (parsed.kind == statserver::ParseResult::Help) {
        std::fputs(statserver::helpText().c_str(), stdout);
        return 0;
    }
    if (parsed.kind == statserver::ParseResult::Error) return usageError(parsed.message);
    const statserver::Options& options = context->options;
    if (!context->log.open(options.logFile))
        return usageError("cannot open the log file '" + options.logFile + "'");
    if (!options.setupFile.empty()) {
        context->expectedMd5 = statserver::fileMd5Hex(options.setupFile);
        if (context->expectedMd5.empty())
            return usageError("cannot read the setup file '" + options.setupFile + "'");
    }

    if (platform::socketStartup() != 0) {
        std::fprintf(stderr, "zenk-statserver: the socket library did not start\n");
        return 1;
    }
    platform::Socket statListener = 0, httpListener = 0;
    std::uint16_t statPort = 0, httpPort = 0;
    if (options.statEnabled) {
        statListener =
            platform::listenLoopback(static_cast<std::uint16_t>(options.port), 64, &statPort);
        if (!statListener) {
            std::fprintf(stderr, "zenk-statserver: cannot listen on 127.0.0.1:%d\n", options.port);
            return 1;
        }
    }
    if (options.httpPort >= 0) {
        httpListener =
            platform::listenLoopback(static_cast<std::uint16_t>(options.httpPort), 64, &httpPort);
        if (!httpListener) {
            std::fprintf(stderr, "zenk-statserver: cannot listen on 127.0.0.1:%d for HTTP\n",
                         options.httpPort);
            return 1;
        }
    }
    std::string error;
    if (!statserver::loadSettings(options, httpPort, context->settings, error))
        return usageError(error);

    stopFlag = &context->stopping;
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);

    std::vector<std::thread> loops;
    if (statListener) loops.emplace_back(acceptLoop, std::ref(*context), statListener, false);
    if (httpListener) loops.emplace_back(acceptLoop, std::ref(*context), httpListener, true);

    nlohmann::ordered_json ready = nlohmann::ordered_json::object();
    ready["port"] =
        options.statEnabled ? nlohmann::ordered_json(statPort) : nlohmann::ordered_json(nullptr);
    ready["httpPort"] =
        httpListener ? nlohmann::ordered_json(httpPort) : nlohmann::ordered_json(nullptr);
    ready["cipher"] = options.cipher;
    ready["settings"] = context->settings.size();
    ready["setupMd5"] = context->expectedMd5;
    context->log.write("ready", ready);
    if (!options.readyFile.empty()) {
        // Written whole under another name, then renamed: a watcher never reads half a line.
        const std::string temp = options.readyFile + ".tmp";
        {
            std::ofstream out(temp);
            out << "stat=" << statPort << " http=" << httpPort << "\n";
        }
        std::rename(temp.c_str(), options.readyFile.c_str());
    }

    while (!context->stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& t : loops) t.join();
    context->log.write("stop");
    context->log.close();
    // Connection threads may still be winding down; end without running destructors under them.
    std::fflush(nullptr);
    std::_Exit(0);
}
