#pragma once
// The installer's own folder under the user's application-data folder and the marker files in
// it: the run counter, the counter of runs without a good download, and the remembered path of
// an interrupted download. None of these steps reports an error: an unreadable file counts as
// absent, an unwritable one is skipped.
//
// Every function that takes appData uses that folder as the application-data folder; the
// overloads without it ask the platform (tests pass a temporary folder).

#include <string>

#include "install/stat_port.h"

namespace install {

class InstallerFolder {
  public:
    // Finds the folder and counts this run in "CountRun.dat" (creating the folder on the first
    // run).
    InstallerFolder();
    explicit InstallerFolder(const std::string& appData);

    const std::string& folderPath() const { return folderPath_; }
    const std::string& runCount() const { return runCount_; }
    const std::string& countFilePath() const { return countFilePath_; }

  private:
    std::string runCount_;
    std::string folderPath_;
    std::string countFilePath_;
};

// The accessors as the workflow uses them: empty folder, or run count "1", without an object.
std::string folderPathOf(const InstallerFolder* folder);
std::string runCountOf(const InstallerFolder* folder);

// appData + "\Zenk" (the platform's separator).
std::string installerFolderPath(const std::string& appData);

// folder + "\setuprunfail.dat"; reads its first four characters, adds one, writes it back.
std::string failCountPathOf(const std::string& folder);
void countUnfinishedRun(const std::string& failCountPath);

// The installer's folder and folder + "\instPath.dat", recomputed on every call.
void getInstPathFile(const std::string& appData, std::string& folderOut, std::string& fileOut);

// The local file to download into: the path remembered in "instPath.dat" by an interrupted
// run, unchanged, when it is a partial file of ours (isOwnPartialFile); else a new temporary
// ".exe" name, remembered there. Empty when the temporary folder takes no new file.
std::string loadTargetPath(const std::string& appData, const std::string& tempFolder);
std::string loadTargetPath();

// Whether path is a file the installer made to download into: a plain file (not a link, not a
// folder) directly in tempFolder, under a name makeTempSetupName gives.
bool isOwnPartialFile(const std::string& path, const std::string& tempFolder);

// An empty file under a new unique "MRV" name in the temporary folder, with the extension
// ".exe"; its name, or empty when the folder takes no new file.
std::string makeTempSetupName(const std::string& tempFolder);
std::string makeTempSetupName();

void deleteInstPathFile(const std::string& appData);
void deleteInstPathFile();

// After a good download: the RunOnce value "zenk_setup" of the current user goes.
void cleanUpRunOnce();

// At controller start: an earlier installation of the messenger is reported as an overwrite
// when the run counter is above 0 and its App Paths key exists.
void reportOverwrite(const std::string& runCount, RecordSink& sink);

}  // namespace install
