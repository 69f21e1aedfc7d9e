#pragma once
// The installer's view of the statistics client: exactly the operations the installation
// workflow calls. The product wires it to the process-wide client; tests record the calls.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace install {

class InstallerContext;
class InstallSettings;

// Where records and commands go. Never fails towards the caller; callable from any thread.
class RecordSink {
  public:
    virtual ~RecordSink() = default;
    virtual void pushRecord(const std::string& name, const std::string& value) = 0;
    virtual void pushCommand(std::int32_t code, std::int32_t word) = 0;
};

// Why a file check brought no verdict.
enum class NoVerdict {
    // The server is away for now: there was no session when the check was sent, or the session
    // ended while it waited, and the client is reconnecting (the server configured it during
    // this run). The same check can be sent again once the session is back.
    ServerAway,
    // Anything else: an error reply, a reply without a verdict, a time-out within the session,
    // or a server that was never reached.
    NotGiven,
};

// Receives the server's verdict on the downloaded file; exactly one call per check.
class FileCheckTarget {
  public:
    virtual ~FileCheckTarget() = default;
    // The server answered with a verdict.
    virtual void onCheckVerdict(bool ok) = 0;
    virtual void onCheckImpossible(NoVerdict why) = 0;
};

class StatPort : public RecordSink {
  public:
    // One running measurement, owned by whoever began it.
    class Timing {
      public:
        virtual ~Timing() = default;
    };

    virtual void configure(std::int32_t clientType, const std::string& host, std::int32_t port,
                           const std::vector<std::uint8_t>& versionBytes,
                           InstallerContext* listener, bool hostIsAddress) = 0;
    virtual void start() = 0;
    virtual void setSettingsReceiver(InstallSettings* settings) = 0;

    // Null when the client has no measurement configured for the name.
    virtual std::unique_ptr<Timing> beginTiming(const std::string& name) = 0;
    // Both accept a null span.
    virtual void endTiming(Timing* span, const std::string& phase) = 0;
    virtual void endTimingFailed(Timing* span, const std::string& phase) = 0;

    // Request 118 with the two texts; the target hears the outcome, possibly at once. The
    // target must outlive the request or call cancelFileChecks() first.
    virtual void sendFileCheck(const std::string& hash, const std::string& fileName,
                               FileCheckTarget* target) = 0;
    // The target is going away: outcomes of requests still open are dropped.
    virtual void cancelFileChecks(FileCheckTarget* target) = 0;

    // The window is being destroyed: send what is queued and the last report.
    virtual void shutdown() = 0;
};

}  // namespace install
