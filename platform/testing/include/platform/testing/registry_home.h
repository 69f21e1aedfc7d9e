#pragma once
// A registry of its own for one test. On POSIX the registry lives under the configuration folder
// of HOME: HOME points at a fresh temporary folder, removed afterwards, and HOME and
// XDG_CONFIG_HOME are restored. On Windows the real registry is used, and the test removes the
// keys and values it made.

#ifndef _WIN32
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#endif

namespace platform::testing {

class ScopedRegistryHome {
  public:
    ScopedRegistryHome() {
#ifndef _WIN32
        static std::atomic<int> counter{0};
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            folder_ = base / ("zenk-registry-test-" + std::to_string(std::random_device{}()) + "-" +
                              std::to_string(counter++));
            if (std::filesystem::create_directory(folder_)) break;
        }
        home_ = saved("HOME");
        configHome_ = saved("XDG_CONFIG_HOME");
        ::setenv("HOME", folder_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
#endif
    }
    ~ScopedRegistryHome() {
#ifndef _WIN32
        restore("HOME", home_);
        restore("XDG_CONFIG_HOME", configHome_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
#endif
    }
    ScopedRegistryHome(const ScopedRegistryHome&) = delete;
    ScopedRegistryHome& operator=(const ScopedRegistryHome&) = delete;

  private:
#ifndef _WIN32
    static std::optional<std::string> saved(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::filesystem::path folder_;
    std::optional<std::string> home_;
    std::optional<std::string> configHome_;
#endif
};

}  // namespace platform::testing
