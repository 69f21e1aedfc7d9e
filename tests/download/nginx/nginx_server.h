#pragma once
// nginx from the distribution, started on a free loopback port with its own configuration
// and prefix in a temp folder, serving <folder>/www. "/slow/" serves the same files at a
// limited rate, so a download can be caught mid-body.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/testing/http_test_host.h"

namespace download::testing {

class NginxServer {
  public:
    static constexpr const char* kBinary = "/usr/sbin/nginx";

    explicit NginxServer(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~NginxServer() { stop(); }

    static bool available() { return std::filesystem::exists(kBinary); }
    std::filesystem::path www() const { return folder_ / "www"; }
    std::uint16_t port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

    bool start(const std::string& slowRate = "4m") {
        std::filesystem::create_directories(www());
        std::filesystem::create_directories(folder_ / "temp");
        std::filesystem::permissions(folder_, std::filesystem::perms::all,
                                     std::filesystem::perm_options::add);
        port_ = platform::testing::HttpTestHost::refusedPort();
        const std::string f = folder_.string();
        std::ofstream conf(folder_ / "nginx.conf");
        conf << "worker_processes 1;\n"
             << "pid " << f << "/nginx.pid;\n"
             << "error_log " << f << "/error.log;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  log_format probe '$request_uri $status \"$http_range\" $body_bytes_sent';\n"
             << "  access_log " << f << "/access.log probe;\n"
             << "  client_body_temp_path " << f << "/temp/body;\n"
             << "  proxy_temp_path " << f << "/temp/proxy;\n"
             << "  fastcgi_temp_path " << f << "/temp/fastcgi;\n"
             << "  uwsgi_temp_path " << f << "/temp/uwsgi;\n"
             << "  scgi_temp_path " << f << "/temp/scgi;\n"
             << "  sendfile on;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port_ << ";\n"
             << "    root " << f << "/www;\n"
             << "    location /slow/ { alias " << f << "/www/; limit_rate " << slowRate << "; }\n"
             << "  }\n"
             << "}\n";
        conf.close();
        // Daemon mode: the command returns once the master holds the listening socket.
        return std::system(command("").c_str()) == 0;
    }

    void stop() {
        if (port_ == 0) return;
        std::system((command(" -s stop") + " 2>/dev/null").c_str());
        for (int i = 0; i < 100 && std::filesystem::exists(folder_ / "nginx.pid"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        port_ = 0;
    }

    std::string accessLog() const {
        std::ifstream in(folder_ / "access.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

  private:
    std::string command(const std::string& extra) const {
        const std::string f = folder_.string();
        return std::string(kBinary) + " -p " + f + " -e " + f + "/error.log -c " + f +
               "/nginx.conf" + extra;
    }

    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
};

}  // namespace download::testing
