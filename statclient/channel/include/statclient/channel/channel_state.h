#pragma once
// The object of a channel's current state: what to do with a received packet, and what to do
// on entering the state. Channel state 0 has no object.

#include <cstdint>

#include "codec/value.h"
#include "common/bytes.h"
#include "statclient/stats/aggregator_engine.h"

namespace statclient {

class Channel;
class ChannelEngine;

class ChannelState {
  public:
    static constexpr std::uint8_t kHandshake = kHandshakeState;
    static constexpr std::uint8_t kSession = kSessionState;

    ChannelState(std::uint8_t kind, ChannelEngine* engine, Channel* channel)
        : kind_(kind), engine(engine), channel(channel) {}
    virtual ~ChannelState() = default;
    ChannelState(const ChannelState&) = delete;
    ChannelState& operator=(const ChannelState&) = delete;

    virtual void onData(const common::ByteVector& packet) = 0;
    virtual void start() = 0;

    std::uint8_t kind() const { return kind_; }

    // The receive path: decrypt with the channel's cipher, then decode, each step timed. The
    // caller owns the values; empty when the codec found an error (it has then made the
    // connection close).
    codec::ValueList unpack(const common::ByteVector& packet);

  protected:
    std::uint8_t kind_;
    ChannelEngine* engine;
    Channel* channel;
};

class HandshakeState final : public ChannelState {
  public:
    static constexpr std::size_t kHelloSize = 15;

    // The hello is built at once from the framing kind, cipher family, client type, the first
    // three version bytes and the channel's hello tail.
    HandshakeState(ChannelEngine* engine, Channel* channel, const common::ByteVector& versionBytes,
                   std::uint32_t helloTail);

    void onData(const common::ByteVector& packet) override;
    // Sends the hello, framed but neither enciphered nor encoded.
    void start() override;

    const common::ByteVector& hello() const { return hello_; }

  private:
    void readReply(const common::ByteVector& packet);

    common::ByteVector hello_;
};

class SessionState final : public ChannelState {
  public:
    SessionState(ChannelEngine* engine, Channel* channel)
        : ChannelState(kSession, engine, channel) {}

    // The session dispatch: responses, server commands and every kind of push.
    void onData(const common::ByteVector& packet) override;
    void start() override {}

  private:
    void onPush(const common::ByteVector& packet, codec::ValueList& values, bool hasNumber,
                std::int32_t requestNumber);
};

}  // namespace statclient
