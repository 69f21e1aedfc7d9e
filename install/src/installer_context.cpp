#include "install/installer_context.h"

#include "install/events.h"
#include "install/install_controller.h"
#include "install/install_settings.h"
#include "install/installer_files.h"
#include "install/installer_parts.h"

namespace install {

InstallerContext::InstallerContext(InstallerView* window, std::unique_ptr<InstallerParts> parts)
    : parts_(std::move(parts)), window_(window) {
    osName_ = parts_->osName;
    folder_ = std::make_unique<InstallerFolder>(parts_->appData);
    if (StatPort* client = parts_->client.get()) {
        client->configure(296, parts_->statHost, 9080, {2, 4, 5}, this, false);
        client->start();
        client->setSettingsReceiver(parts_->settings);
    }
}

InstallerContext::~InstallerContext() {
    if (parts_->sleep) parts_->sleep(parts_->shutdownPauseMs);
    // A worker thread still running must find the client gone, not freed under it.
    if (controller_) controller_->detachClient();
    parts_->client.reset();
    folder_.reset();
    controller_.reset();
}

void InstallerContext::onSettingsReceived() {
    if (StatPort* client = parts_->client.get()) {
        client->pushRecord(kUserAction, "install.run");
        pushCommand(*client, Command::Run);
    }
    ensureController();
}

void InstallerContext::onReconnect() {
    ensureController();
}

void InstallerContext::onConnectFailed() {
    ensureController();
}

void InstallerContext::onServerText(std::string) {}

void InstallerContext::onWindowDestroying(bool failed, bool succeeded) {
    StatPort* client = parts_->client.get();
    if (!client) return;
    if (!failed && !succeeded) pushCommand(*client, Command::NoOutcome);
    client->shutdown();
}

void InstallerContext::ensureController() {
    if (!controller_)
        controller_ = std::make_unique<InstallController>(window_, folder_.get(), *parts_);
}

}  // namespace install
