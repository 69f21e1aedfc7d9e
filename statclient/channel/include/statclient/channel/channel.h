#pragma once
// One connection of the statistics client to its server: states 0 (no session), 1 (hello
// sent, waiting for the handshake reply) and 2 (session), the send path, the pending
// requests and the matching of responses. Window thread only, no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/value_codec.h"
#include "statclient/adapters/cipher_holder.h"
#include "statclient/adapters/packet_connection.h"
#include "statclient/channel/channel_state.h"
#include "statclient/channel/pending_request.h"
#include "statclient/channel/response_handler.h"
#include "statclient/stats/stat_aggregator.h"
#include "transport/server_endpoint.h"

namespace statclient {

class ChannelEngine;
class EngineListener;

class Channel : public ConnectionListener {
  public:
    static constexpr std::int32_t kDefaultConnectTimeoutMs = 10000;
    // The connect blocks the window thread: a pushed "connect.timeout" is held to this much.
    static constexpr std::int32_t kMaxConnectTimeoutMs = 30000;
    static constexpr std::int32_t kDefaultRequestTimeoutMs = 20000;

    // The channel owns its three adapters; it becomes the connection's listener and the
    // codec's error listener is the connection, so an undecodable packet closes it.
    Channel(bool isResource, std::unique_ptr<PacketConnection> connection,
            std::unique_ptr<CipherHolder> cipher, std::unique_ptr<codec::ValueCodec> codec);
    ~Channel() override;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // From the connection.
    void onData(const common::ByteVector& packet) override;
    void onClosed() override;

    virtual bool collectsConnectionStatistics() const { return true; }
    // Blocking: connects (closing an open connection first) and shakes hands when it is up.
    virtual void connect(const transport::ServerEndpoint& address);
    virtual void setState(int state);
    // results are the channel's from here on.
    virtual void onResponse(std::int32_t code, std::int32_t requestNumber,
                            std::optional<std::int32_t> error, codec::ValueList results);
    virtual std::uint32_t helloTail();
    virtual std::int32_t requestTimeout();
    // "connect.timeout" as the server pushed it, held to 1 .. kMaxConnectTimeoutMs; the default
    // for a value of 0 or less.
    std::int32_t connectTimeout();

    // Outside the session nothing is sent, nothing recorded and the handler is not told;
    // the result then is false, so a caller that made a handler for the request can end it.
    // The arguments stay with the caller.
    bool send(std::int32_t command, const codec::ValueList& arguments, ResponseHandler* handler,
              std::int32_t timeoutMs);
    // Fails the requests whose deadline has passed.
    void checkTimeouts();
    // Fails every pending request, in the order they were sent.
    void failAllPending();
    void ensureConnectionSpan();

    // 0 without a state object, else the object's kind.
    int stateKind() const { return state ? state->kind() : kNoChannelState; }

    void setEngine(ChannelEngine* e) { engine_ = e; }
    void setAggregator(StatAggregator* a) { aggregator_ = a; }
    void setListener(EngineListener* l) { listener_ = l; }

    bool isResource() const { return isResource_ != 0; }
    ChannelEngine* engine() const { return engine_; }
    StatAggregator* aggregator() const { return aggregator_; }
    EngineListener* listener() const { return listener_; }
    PacketConnection& connection() const { return *connection_; }
    CipherHolder& cipher() const { return *cipher_; }
    codec::ValueCodec& codec() const { return *codec_; }
    ChannelState* stateObject() const { return state.get(); }
    TimingSpan* connectionSpan() const { return connectionSpan_.get(); }
    const std::vector<std::int32_t>& pendingIds() const { return pendingIds_; }
    std::int32_t nextRequestNumber() const { return nextRequestNumber_; }

  protected:
    // Keeps state objects that were replaced while one of their operations may still be
    // running further up the stack; they are freed when the outermost channel operation
    // returns.
    class Busy {
      public:
        explicit Busy(Channel& c) : channel(c) { ++channel.depth; }
        ~Busy();

      private:
        Channel& channel;
    };

    // Steps shared by both kinds of channel: retire the current state object, make the new
    // one, fail what is pending, tell the listener. Returns the new object (null for 0).
    ChannelState* replaceState(int state);
    void connectWith(const transport::ServerEndpoint& address, std::int32_t timeoutMs);
    // Removes the first entry with this number; returns its request (null when absent).
    std::unique_ptr<PendingRequest> takePending(std::int32_t requestNumber);
    void recordPending(std::int32_t requestNumber, std::unique_ptr<PendingRequest> request);

    std::vector<std::int32_t> pendingIds_;
    std::vector<std::unique_ptr<PendingRequest>> pendingRequests;  // parallel to pendingIds_
    std::unique_ptr<PacketConnection> connection_;
    std::unique_ptr<CipherHolder> cipher_;
    std::unique_ptr<codec::ValueCodec> codec_;
    std::unique_ptr<ChannelState> state;
    std::vector<std::unique_ptr<ChannelState>> retired;
    std::uint8_t isResource_;
    std::int32_t nextRequestNumber_ = 0;
    EngineListener* listener_ = nullptr;
    ChannelEngine* engine_ = nullptr;
    StatAggregator* aggregator_ = nullptr;
    std::unique_ptr<TimingSpan> connectionSpan_;
    int depth = 0;
};

}  // namespace statclient
