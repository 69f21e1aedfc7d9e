#pragma once
// zenk-statserver as a child process of a test: started with the test's options on a free
// port, its JSON-line log read back, stopped with SIGTERM.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace statserver::testing {

class ServerProcess {
  public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Adds --port 0, --log and --ready-file; true once the server said it listens.
    bool start(std::vector<std::string> options);
    // SIGTERM, then the exit status (or -1).
    int stop();

    std::uint16_t port() const { return statPort; }
    std::uint16_t httpPort() const { return webPort; }
    // Every log line so far, parsed.
    std::vector<nlohmann::json> events() const;
    std::vector<nlohmann::json> events(const std::string& event) const;
    const std::string& directory() const { return dir; }

  private:
    pid_t pid = -1;
    std::string dir;
    std::uint16_t statPort = 0;
    std::uint16_t webPort = 0;
};

// A path under /tmp that no other test process uses (test cases run in parallel).
std::string uniqueTempPath(const std::string& name);

// Runs the server binary to its end with these arguments; its exit status, and what it wrote.
int runServer(const std::vector<std::string>& args, std::string* out, std::string* err);

}  // namespace statserver::testing
