#pragma once
// The installer window creates one InstallerContext while it initialises and deletes it when
// the window object goes away. The context starts the statistics client and creates the
// installation controller once the server's settings have arrived (or the server could not
// be reached), so server-pushed download settings are in force for the first download.

#include <memory>
#include <string>

#include "install/installer_view.h"
#include "statclient/stat_client_listener.h"

namespace install {

class InstallController;
class InstallerFolder;
class StatPort;
struct InstallerParts;

class InstallerContext : public statclient::StatClientListener {
  public:
    // Product start-up: the process-wide statistics client, the real downloader, the shell.
    explicit InstallerContext(InstallerView* window);
    // The same start-up with the parts given (tests: recording client, scripted downloader).
    InstallerContext(InstallerView* window, std::unique_ptr<InstallerParts> parts);
    // Waits 1000 ms, deletes the client, the folder object and the controller (which waits
    // for its worker threads, bounded).
    ~InstallerContext() override;
    InstallerContext(const InstallerContext&) = delete;
    InstallerContext& operator=(const InstallerContext&) = delete;

    // Listener operations of the statistics client, on the window thread.
    void onSettingsReceived() override;
    void onReconnect() override;
    void onConnectFailed() override;
    void onServerText(std::string text) override;

    // The window's destroy handling: pushes command 2 when the run had neither failed nor
    // succeeded, then lets the client send what is queued and its last report.
    void onWindowDestroying(bool failed, bool succeeded);

    const char* osName() const { return osName_.c_str(); }
    InstallController* controller() const { return controller_.get(); }

  private:
    void ensureController();

    std::unique_ptr<InstallerParts> parts_;
    std::unique_ptr<InstallerFolder> folder_;
    InstallerView* window_;
    std::string osName_;
    std::unique_ptr<InstallController> controller_;
};

}  // namespace install
