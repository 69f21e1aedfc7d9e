#pragma once
// Points the user's folders at a temporary HOME for one test (POSIX), restoring them after.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

class ScopedEnv {
  public:
    void set(const char* name, const std::string& value) {
        remember(name);
#ifdef _WIN32
        _putenv_s(name, value.c_str());
#else
        setenv(name, value.c_str(), 1);
#endif
    }
    void unset(const char* name) {
        remember(name);
#ifdef _WIN32
        _putenv_s(name, "");
#else
        unsetenv(name);
#endif
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
#ifdef _WIN32
            _putenv_s(it->first.c_str(), it->second ? it->second->c_str() : "");
#else
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
#endif
        }
    }

  private:
    void remember(const char* name) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testutil
