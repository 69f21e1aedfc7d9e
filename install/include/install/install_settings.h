#pragma once
// The values with which the statistics server steers the installer, each with a built-in
// default. The client delivers every server setting to onSetting on the window thread; the
// download thread reads the values meanwhile, so every access takes the lock.

#include <cstdint>
#include <mutex>
#include <string>

#include "download/download_services.h"
#include "statclient/settings/settings_receiver.h"

namespace install {

class InstallSettings : public statclient::SettingsReceiver {
  public:
    // The process-wide object, made with the defaults on first use (on the window thread,
    // before any worker thread exists).
    static InstallSettings& instance();

    InstallSettings() = default;
    ~InstallSettings() override = default;

    // Matches name against the keys, whole and case-sensitive; other names are ignored.
    void onSetting(std::string name, std::string value) override;

    std::int32_t tryConnectCount() const;
    std::int32_t trySendRequestCount() const;
    std::int32_t tryReadCount() const;
    std::int32_t reloadCount() const;
    std::string serverName() const;
    std::string fileUrl() const;
    // "installer.maxFileSize": the largest setup program the downloader accepts, in bytes.
    std::int32_t maxFileSize() const;

    void setTryConnectCount(const std::string& value);
    void setTrySendRequestCount(const std::string& value);
    void setTryReadCount(const std::string& value);
    void setReloadCount(const std::string& value);
    void setServerName(const std::string& value);
    void setFileUrl(const std::string& value);
    void setMaxFileSize(const std::string& value);

  private:
    void setInt(std::int32_t& field, const std::string& value);
    void setText(std::string& field, const std::string& value);

    std::int32_t tryConnectCount_ = 100;
    std::int32_t trySendRequestCount_ = 500;
    std::int32_t tryReadCount_ = 1000;
    std::int32_t reloadCount_ = 3;
    std::string serverName_;
    std::string fileUrl_;
    std::int32_t maxFileSize_ = download::kDefaultMaxFileSize;
    mutable std::mutex lock_;
};

// Reads text the way a stream extracts an int: blanks skipped, optional sign, decimal digits
// up to the first other character; 0 when no number is there, clamped to the int range.
std::int32_t parseSettingInt(const std::string& text);

}  // namespace install
