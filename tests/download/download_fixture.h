#pragma once
// A temp folder with the local target file, the doubles wired into DownloadServices, and a
// downloader made against a test host.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "download_doubles.h"
#include "platform/clock.h"
#include "platform/testing/http_test_host.h"
#include "platform/testing/pattern_bytes.h"

namespace download::testing {

using platform::testing::patternBytes;

class DownloadFixture : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef _WIN32
        // Loopback hosts are reached directly whatever proxy the environment names.
        ::setenv("no_proxy", "127.0.0.1", 1);
#endif
        static std::atomic<int> counter{0};
        // A parameterised test's name ends in "/N": as a path that would be a folder inside a
        // folder, and TearDown would leave the outer one behind.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir =
            std::filesystem::temp_directory_path() /
            ("zenk-download-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + std::to_string(counter++) + "-" + name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        target = (dir / "setup.exe").string();
        writeLocal("");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void writeLocal(const std::string& content) {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string readLocal() const {
        std::ifstream in(target, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool localExists() const {
        return std::filesystem::exists(target);
    }

    DownloadServices services() {
        DownloadServices s;
        s.settings = &limits;
        s.reporter = &reporter;
        s.http = &http;
        s.files = &files;
        s.sleep = [this](std::uint32_t ms) {
            sleeps.push_back(ms);
            sleptMs += ms;
        };
        // Real time, plus the pauses that were recorded instead of taken.
        s.clock = [this] { return platform::systemMonotonicMs() + sleptMs; };
        s.bounds = bounds;
        return s;
    }

    std::unique_ptr<RecordingDownloader> make(
        const std::string& host, const std::string& path = "/bt/_win_int/zenk_setup.exe") {
        return std::make_unique<RecordingDownloader>(host.c_str(), path.c_str(), target.c_str(),
                                                     services());
    }

    // Sleeps other than the 300 ms before each open try.
    std::vector<std::uint32_t> waits() const {
        std::vector<std::uint32_t> out;
        for (auto ms : sleeps)
            if (ms != 300) out.push_back(ms);
        return out;
    }

    std::filesystem::path dir;
    std::string target;
    Limits limits;
    RecordingReporter reporter;
    FaultyHttp http;
    FaultyFiles files;
    std::vector<std::uint32_t> sleeps;
    std::atomic<std::uint64_t> sleptMs{0};
    DownloadBounds bounds;
};

}  // namespace download::testing
