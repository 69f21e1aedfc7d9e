#include "install/installer_files.h"

#include <cstdio>
#include <cstdlib>

#include "install/events.h"
#include "platform/folders.h"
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
}  // namespace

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
    std::string tmp = tempFolder;
    if (tmp.empty() || tmp.back() != platform::pathSeparator()) tmp += platform::pathSeparator();
    // The system's unique ".tmp" name, renamed to ".exe". A ".exe" of that name left by
    // someone else is not truncated: another unique name is drawn instead.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = platform::uniqueTempName(tmp, "MRV");
        if (name.size() < 3) break;
        name.replace(name.size() - 3, 3, "exe");
        if (platform::createNewFile(name)) return name;
    }
    std::string name = tmp + "mrvl_setup.exe";
    if (std::FILE* file = std::fopen(name.c_str(), "w")) std::fclose(file);
    return name;
}

std::string makeTempSetupName() {
    return makeTempSetupName(platform::tempFolder());
}

std::string loadTargetPath(const std::string& appData, const std::string& tempFolder) {
    std::string folder;
    std::string file;
    getInstPathFile(appData, folder, file);
    std::string path;
    // An empty remembered path (a run cut off between creating and writing the file) names
    // nothing to resume; a fresh name is chosen as if there were none.
    if (readFirstLine(file, path) && !path.empty()) return path;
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
