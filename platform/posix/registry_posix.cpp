#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "platform/folders.h"
#include "platform/registry.h"

namespace platform {

namespace {
// Windows key and value names ignore letter case; folders here are kept in lower case.
std::string lowered(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A name that could step out of the tree ("..", "/", empty levels) is refused.
bool safeLevel(const std::string& level) {
    return !level.empty() && level != "." && level != ".." && level.find('/') == std::string::npos;
}

std::string keyFolder(RegistryRoot root, const std::string& path) {
    std::string base = configFolder();
    if (base.empty()) return {};
    std::string folder =
        base + "/zenk-registry/" +
        (root == RegistryRoot::CurrentUser ? "hkey_current_user" : "hkey_local_machine");
    std::string level;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\') {
            if (!level.empty()) {
                if (!safeLevel(level)) return {};
                folder += '/' + lowered(level);
            }
            level.clear();
        } else {
            level += path[i];
        }
    }
    return folder;
}

bool isFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class FileKey final : public RegistryKey {
  public:
    FileKey(std::string folder, bool writable) : folder_(std::move(folder)), writable_(writable) {}

    bool deleteValue(const std::string& name) override {
        std::string file = valueFile(name);
        if (!writable_ || file.empty()) return false;
        return ::unlink(file.c_str()) == 0;
    }

    bool setString(const std::string& name, const std::string& data) override {
        std::string file = valueFile(name);
        if (!writable_ || file.empty()) return false;
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (!f) return false;
        bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
        return std::fclose(f) == 0 && ok;
    }

    std::optional<std::string> getString(const std::string& name) override {
        std::string file = valueFile(name);
        if (file.empty()) return std::nullopt;
        std::FILE* f = std::fopen(file.c_str(), "rb");
        if (!f) return std::nullopt;
        std::string data;
        char buffer[512];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
        std::fclose(f);
        return data;
    }

  private:
    // Values live beside the sub-key folders; the "=" prefix keeps the two apart.
    std::string valueFile(const std::string& name) const {
        if (name.find('/') != std::string::npos) return {};
        return folder_ + "/=" + lowered(name);
    }

    std::string folder_;
    bool writable_;
};

constexpr std::uint32_t kWriteRights = 0x0006;  // KEY_SET_VALUE | KEY_CREATE_SUB_KEY
}  // namespace

std::unique_ptr<RegistryKey> RegistryKey::open(RegistryRoot root, const std::string& path,
                                               std::uint32_t access) {
    std::string folder = keyFolder(root, path);
    if (folder.empty() || !isFolder(folder)) return nullptr;
    return std::make_unique<FileKey>(folder, (access & kWriteRights) != 0);
}

std::unique_ptr<RegistryKey> RegistryKey::create(RegistryRoot root, const std::string& path) {
    std::string folder = keyFolder(root, path);
    if (folder.empty() || !createDirectories(folder)) return nullptr;
    return std::make_unique<FileKey>(folder, true);
}

bool RegistryKey::removeKey(RegistryRoot root, const std::string& path) {
    std::string folder = keyFolder(root, path);
    if (folder.empty()) return false;
    if (!isFolder(folder)) return true;
    // A key's own values go with it, as on Windows; sub-keys keep it (rmdir then fails).
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '=') ::unlink((folder + '/' + entry->d_name).c_str());
        }
        ::closedir(dir);
    }
    return ::rmdir(folder.c_str()) == 0;
}

}  // namespace platform
