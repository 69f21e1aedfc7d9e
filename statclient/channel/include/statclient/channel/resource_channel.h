#pragma once
// The channel to the resource servers that the primary handshake named: it walks their
// addresses round-robin, one connect a second while it is out of the session, and takes
// answers in several parts.

#include <vector>

#include "common/periodic_timer.h"
#include "statclient/channel/channel.h"

namespace statclient {

class ResourceChannel final : public Channel {
  public:
    static constexpr std::uint32_t kRetryPeriodMs = 1000;

    ResourceChannel(std::unique_ptr<PacketConnection> connection,
                    std::unique_ptr<CipherHolder> cipher, std::unique_ptr<codec::ValueCodec> codec);
    ~ResourceChannel() override;

    bool collectsConnectionStatistics() const override { return false; }
    void connect(const transport::ServerEndpoint& address) override;
    void setState(int state) override;
    // A part whose index has not reached its count keeps the request pending, with a fresh
    // deadline.
    void onResponse(std::int32_t code, std::int32_t requestNumber,
                    std::optional<std::int32_t> error, codec::ValueList results) override;
    std::uint32_t helloTail() override;
    std::int32_t requestTimeout() override;
    virtual void connectNext();

    // Replaces the list and starts over at its first address.
    void setAddressList(std::vector<transport::ServerEndpoint> list);

    const std::vector<transport::ServerEndpoint>& addresses() const { return addresses_; }
    bool retryScheduled() const { return retryTimer.isRunning(); }

  private:
    static void onRetry(void* context);

    std::vector<transport::ServerEndpoint> addresses_;
    std::uint32_t roundRobin = 0;
    common::PeriodicTimer retryTimer;
};

}  // namespace statclient
