#include "install/installer_files.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "install/events.h"
#include "platform/folders.h"
#include "platform/localfile.h"
#include "platform/registry.h"

namespace install {

namespace {
constexpr std::size_t kMaxPath = 260;

std::string joined(const std::string& folder, const char* name) {
    return folder + platform::pathSeparator() + name;
}

// The first line of a text file, at most 259 characters; false when it does not open.
bool readFirstLine(const std::string& path, std::string& line) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return false;
    char buffer[kMaxPath] = {};
    if (std::fgets(buffer, sizeof buffer, file)) {
        line = buffer;
        std::size_t end = line.find('\n');
        if (end != std::string::npos) line.resize(end);
    } else {
        line.clear();
    }
    std::fclose(file);
    return true;
}

void writeText(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return;
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

std::string decimal(long long n) {
    return std::to_string(n);
}

constexpr const char* kFallbackName = "mrvl_setup.exe";
constexpr int kNameDraws = 16;

std::string withSeparator(std::string folder) {
    if (folder.empty() || folder.back() != platform::pathSeparator())
        folder += platform::pathSeparator();
    return folder;
}

// Windows paths compare without letter case, POSIX ones exactly.
bool samePathText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    if (platform::pathSeparator() != '\\') return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A name makeTempSetupName gives: "MRV", one to four hexadecimal digits, ".exe"; or the
// fallback name.
bool isSetupName(const std::string& name) {
    if (samePathText(name, kFallbackName)) return true;
    const std::size_t digits = name.size() < 7 ? 0 : name.size() - 7;
    if (digits < 1 || digits > 4) return false;
    if (!samePathText(name.substr(0, 3), "MRV") ||
        !samePathText(name.substr(name.size() - 4), ".exe"))
        return false;
    for (std::size_t i = 3; i < 3 + digits; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// An existing file of ours under the fallback name starts again empty; a link there, or
// anything else, is left alone.
bool emptyOwnFile(const std::string& path) {
    if (!platform::isPlainFile(path)) return false;
    platform::LocalFileService& files = platform::systemFiles();
    platform::LocalFileHandle file = files.openExistingForWrite(path.c_str());
    if (!file) return false;
    bool emptied = files.truncate(file);
    files.close(file);
    return emptied;
}
}  // namespace

bool isOwnPartialFile(const std::string& path, const std::string& tempFolder) {
    const std::string tmp = withSeparator(tempFolder);
    if (tempFolder.empty() || path.size() <= tmp.size()) return false;
    if (!samePathText(path.substr(0, tmp.size()), tmp)) return false;
    const std::string name = path.substr(tmp.size());
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
    return isSetupName(name) && platform::isPlainFile(path);
}

std::string installerFolderPath(const std::string& appData) {
    return joined(appData, "Zenk");
}

InstallerFolder::InstallerFolder() : InstallerFolder(platform::appDataFolder()) {}

InstallerFolder::InstallerFolder(const std::string& appData)
    : folderPath_(installerFolderPath(appData)),
      countFilePath_(joined(folderPath_, "CountRun.dat")) {
    std::string line;
    if (readFirstLine(countFilePath_, line)) {
        runCount_ =
            line.empty() ? "1" : decimal(static_cast<long long>(std::atoi(line.c_str())) + 1);
    } else {
        runCount_ = "1";
        platform::createDirectory(folderPath_);
    }
    writeText(countFilePath_, runCount_);
}

std::string folderPathOf(const InstallerFolder* folder) {
    return folder ? folder->folderPath() : std::string();
}

std::string runCountOf(const InstallerFolder* folder) {
    return folder ? folder->runCount() : std::string("1");
}

std::string failCountPathOf(const std::string& folder) {
    return joined(folder, "setuprunfail.dat");
}

void countUnfinishedRun(const std::string& failCountPath) {
    long long n = 1;
    if (std::FILE* file = std::fopen(failCountPath.c_str(), "r")) {
        char buffer[5] = {};
        std::size_t got = std::fread(buffer, 1, 4, file);
        buffer[got] = '\0';
        n = static_cast<long long>(std::atoi(buffer)) + 1;
        std::fclose(file);
    }
    writeText(failCountPath, decimal(n));
}

void getInstPathFile(const std::string& appData, std::string& folderOut, std::string& fileOut) {
    folderOut = installerFolderPath(appData);
    fileOut = joined(folderOut, "instPath.dat");
}

std::string makeTempSetupName(const std::string& tempFolder) {
    const std::string tmp = withSeparator(tempFolder);
    // The system's unique ".tmp" name, renamed to ".exe". A ".exe" of that name left by
    // someone else is not truncated: another unique name is drawn instead. The ".tmp" files
    // only reserved their numbers while the draw went on; none of them stays behind.
    std::vector<std::string> reserved;
    std::string made;
    for (int attempt = 0; attempt < kNameDraws && made.empty(); ++attempt) {
        std::string name = platform::uniqueTempName(tmp, "MRV");
        if (name.size() < 3) break;
        reserved.push_back(name);
        name.replace(name.size() - 3, 3, "exe");
        if (platform::createNewFile(name)) made = name;
    }
    for (const std::string& name : reserved) std::remove(name.c_str());
    if (!made.empty()) return made;
    std::string name = tmp + kFallbackName;
    if (platform::createNewFile(name) || emptyOwnFile(name)) return name;
    return {};
}

std::string makeTempSetupName() {
    return makeTempSetupName(platform::tempFolder());
}

std::string loadTargetPath(const std::string& appData, const std::string& tempFolder) {
    std::string folder;
    std::string file;
    getInstPathFile(appData, folder, file);
    std::string path;
    // Only a file this installer made is resumed: a remembered path that names anything else
    // (a file outside the temporary folder, a link, a folder, nothing at all, or nothing
    // because the run was cut off before the path was written) is left alone, and the
    // download starts at once in a fresh file.
    if (readFirstLine(file, path) && isOwnPartialFile(path, tempFolder)) return path;
    platform::createDirectory(folder);
    // Without a place to remember it the download still gets a file; it just cannot be
    // resumed by a later run.
    path = makeTempSetupName(tempFolder);
    if (!path.empty()) writeText(file, path);
    return path;
}

std::string loadTargetPath() {
    return loadTargetPath(platform::appDataFolder(), platform::tempFolder());
}

void deleteInstPathFile(const std::string& appData) {
    std::string folder;
    std::string file;
    getInstPathFile(appData, folder, file);
    std::remove(file.c_str());
}

void deleteInstPathFile() {
    deleteInstPathFile(platform::appDataFolder());
}

void cleanUpRunOnce() {
    auto key = platform::RegistryKey::open(platform::RegistryRoot::CurrentUser,
                                           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                                           platform::kKeyAllAccess);
    if (key) key->deleteValue("zenk_setup");
}

void reportOverwrite(const std::string& runCount, RecordSink& sink) {
    if (std::atoi(runCount.c_str()) <= 0) return;
    auto key = platform::RegistryKey::open(
        platform::RegistryRoot::LocalMachine,
        "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\zenk.exe", platform::kKeyRead);
    if (key) sink.pushRecord(kUserAction, "install.overwrite");
}

}  // namespace install
