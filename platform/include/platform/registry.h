#pragma once
// The registry places the installer reads and cleans up, shaped like RegOpenKeyExA,
// RegDeleteValueA and RegCloseKey. Key paths use '\' between levels on every platform.
//
// Windows: advapi32. POSIX: a file-backed tree under the user's configuration folder
// ("zenk-registry/<root>/..."), one folder per key and one file per string value; key and
// value names compare without regard to letter case, as on Windows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

enum class RegistryRoot { CurrentUser, LocalMachine };

// Access masks with the Windows values.
constexpr std::uint32_t kKeyRead = 0x20019;
constexpr std::uint32_t kKeyAllAccess = 0xF003F;

class RegistryKey {
  public:
    virtual ~RegistryKey() = default;  // closes the key

    // Opens an existing key; null when it does not exist or the access is refused.
    static std::unique_ptr<RegistryKey> open(RegistryRoot root, const std::string& path,
                                             std::uint32_t access);
    // Opens the key, creating every missing level (used by tests to lay out a machine).
    static std::unique_ptr<RegistryKey> create(RegistryRoot root, const std::string& path);
    // Deletes a key that has no sub-keys. True when it is gone afterwards.
    static bool removeKey(RegistryRoot root, const std::string& path);

    // RegDeleteValueA: true when the value existed and was deleted.
    virtual bool deleteValue(const std::string& name) = 0;
    virtual bool setString(const std::string& name, const std::string& data) = 0;
    virtual std::optional<std::string> getString(const std::string& name) = 0;
};

}  // namespace platform
