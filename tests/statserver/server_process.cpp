#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace statserver::testing {

namespace {

std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

ServerProcess::~ServerProcess() {
    stop();
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

bool ServerProcess::start(std::vector<std::string> options) {
    char pattern[] = "/tmp/zenk-statserver-test-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    dir = pattern;
    std::vector<std::string> args{ZENK_STATSERVER_PATH, "--port",       "0",           "--log",
                                  dir + "/log.jsonl",   "--ready-file", dir + "/ready"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv = argvOf(args);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        pid = -1;
        return false;
    }
    for (int i = 0; i < 500; ++i) {
        const std::string ready = readAll(dir + "/ready");
        unsigned stat = 0, http = 0;
        if (std::sscanf(ready.c_str(), "stat=%u http=%u", &stat, &http) == 2) {
            statPort = static_cast<std::uint16_t>(stat);
            webPort = static_cast<std::uint16_t>(http);
            return true;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int ServerProcess::stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<nlohmann::json> ServerProcess::events() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(readAll(dir + "/log.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
        auto doc = nlohmann::json::parse(line, nullptr, false);
        if (!doc.is_discarded()) out.push_back(doc);  // a line still being written is skipped
    }
    return out;
}

std::vector<nlohmann::json> ServerProcess::events(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events())
        if (e.value("event", "") == event) out.push_back(e);
    return out;
}

std::string uniqueTempPath(const std::string& name) {
    static int counter = 0;
    return "/tmp/zenk-statserver-" + std::to_string(getpid()) + "-" + std::to_string(++counter) +
           "-" + name;
}

int runServer(const std::vector<std::string>& args, std::string* out, std::string* err) {
    char pattern[] = "/tmp/zenk-statserver-run-XXXXXX";
    if (!mkdtemp(pattern)) return -1;
    const std::string dir = pattern;
    std::vector<std::string> all{ZENK_STATSERVER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv = argvOf(all);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = -1;
    int rc = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc == 0) waitpid(child, &status, 0);
    if (out) *out = readAll(dir + "/out");
    if (err) *err = readAll(dir + "/err");
    std::system(("rm -rf '" + dir + "'").c_str());
    if (rc != 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace statserver::testing
