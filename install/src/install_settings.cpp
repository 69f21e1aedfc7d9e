#include "install/install_settings.h"

#include <cctype>
#include <limits>

namespace install {

InstallSettings& InstallSettings::instance() {
    static InstallSettings* settings = new InstallSettings();  // lives until the process ends
    return *settings;
}

void InstallSettings::onSetting(std::string name, std::string value) {
    if (name == "installer.tryConnectCount") {
        setTryConnectCount(value);
    } else if (name == "install.tryReadCount") {
        setTryReadCount(value);
    } else if (name == "installer.trySendRequestCount") {
        setTrySendRequestCount(value);
    } else if (name == "install.reloadCount") {
        setReloadCount(value);
    } else if (name == "installer.serverName") {
        setServerName(value);
    } else if (name == "installer.fileUrl") {
        setFileUrl(value);
    } else if (name == "installer.maxFileSize") {
        setMaxFileSize(value);
    }
}

std::int32_t parseSettingInt(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long n = 0;
    const long long limit = static_cast<long long>(std::numeric_limits<std::int32_t>::max()) + 1;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        if (n < limit) n = n * 10 + (text[i] - '0');
    }
    if (negative) n = -n;
    if (n > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (n < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(n);
}

void InstallSettings::setInt(std::int32_t& field, const std::string& value) {
    if (value.empty()) return;
    std::int32_t n = parseSettingInt(value);
    std::lock_guard<std::mutex> hold(lock_);
    field = n;
}

void InstallSettings::setText(std::string& field, const std::string& value) {
    if (value.empty()) return;  // an empty push never clears what the server set before
    std::lock_guard<std::mutex> hold(lock_);
    field = value;
}

void InstallSettings::setTryConnectCount(const std::string& v) {
    setInt(tryConnectCount_, v);
}
void InstallSettings::setTrySendRequestCount(const std::string& v) {
    setInt(trySendRequestCount_, v);
}
void InstallSettings::setTryReadCount(const std::string& v) {
    setInt(tryReadCount_, v);
}
void InstallSettings::setReloadCount(const std::string& v) {
    setInt(reloadCount_, v);
}
void InstallSettings::setServerName(const std::string& v) {
    setText(serverName_, v);
}
void InstallSettings::setFileUrl(const std::string& v) {
    setText(fileUrl_, v);
}
void InstallSettings::setMaxFileSize(const std::string& v) {
    setInt(maxFileSize_, v);
}

std::int32_t InstallSettings::tryConnectCount() const {
    std::lock_guard<std::mutex> hold(lock_);
    return tryConnectCount_;
}
std::int32_t InstallSettings::trySendRequestCount() const {
    std::lock_guard<std::mutex> hold(lock_);
    return trySendRequestCount_;
}
std::int32_t InstallSettings::tryReadCount() const {
    std::lock_guard<std::mutex> hold(lock_);
    return tryReadCount_;
}
std::int32_t InstallSettings::reloadCount() const {
    std::lock_guard<std::mutex> hold(lock_);
    return reloadCount_;
}
std::string InstallSettings::serverName() const {
    std::lock_guard<std::mutex> hold(lock_);
    return serverName_;
}
std::string InstallSettings::fileUrl() const {
    std::lock_guard<std::mutex> hold(lock_);
    return fileUrl_;
}
std::int32_t InstallSettings::maxFileSize() const {
    std::lock_guard<std::mutex> hold(lock_);
    return maxFileSize_;
}

}  // namespace install
