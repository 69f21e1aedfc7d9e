#pragma once
// What the reference server changes in a dialogue to test clients against a broken server,
// and what it is told for its log. zenk-server never sets hooks: without them a session
// behaves well and tells nobody but its output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/value.h"
#include "events/event.h"

namespace protocol {

using ResourceList = std::vector<std::pair<std::uint32_t, std::uint16_t>>;

// What follows the handshake reply.
enum class AfterHandshake {
    Session,    // the settings push and the session
    Close,      // the connection ends
    Garbage,    // one frame that never decodes, then the end
    Oversized,  // a frame header over the client's limit, then the end
};

class SessionHooks {
  public:
    virtual ~SessionHooks() = default;

    // Misbehaviour. The defaults are the well-behaved dialogue.
    // False: the hello is read and never answered.
    virtual bool answerHello() { return true; }
    virtual AfterHandshake afterHandshake() { return AfterHandshake::Session; }
    // Pushed after the settings, in order: texts (kind 5), then code 23 when asked.
    virtual std::vector<std::string> texts() { return {}; }
    virtual bool pushCode23() { return false; }
    // False: requests are read and recorded but never answered.
    virtual bool answerRequests() { return true; }
    // A code: every request gets an error answer (kind 238) with it instead of its result.
    virtual std::optional<std::int32_t> errorAnswer() { return std::nullopt; }
    // Called before every answer; the reference server may wait here (it has a thread per
    // connection). zenk-server's connections must never block.
    virtual void beforeAnswer() {}

    // What happened, for a log. Texts are the protocol's 8-bit texts.
    virtual void onHello(const events::Hello&) {}
    // The first frame announced this many bytes instead of a hello's.
    virtual void onBadHello(std::size_t) {}
    virtual void onHandshake(std::uint32_t /*sessionId*/, int /*cipher*/, std::size_t /*keyBytes*/,
                             const ResourceList&) {}
    virtual void onGarbage(std::size_t /*bytes*/) {}
    virtual void onOversized() {}
    virtual void onSettings(std::int32_t /*revision*/, std::size_t /*pairs*/) {}
    virtual void onText(const std::string&) {}
    virtual void onCode(std::int32_t) {}
    virtual void onPing(std::int64_t /*number*/) {}
    virtual void onPingEcho(std::int64_t /*number*/) {}
    // A request other than a report. `recorded` is the Command or FileCheck it became, null
    // when it is another command or its arguments had the wrong shape.
    virtual void onRequest(std::int64_t /*command*/, std::int64_t /*number*/,
                           const codec::ValueList& /*args*/, const events::Payload* /*recorded*/) {}
    // A report (command 0). `recorded` is its Timings or Notes, null when nothing in it could
    // be read.
    virtual void onReport(std::int64_t /*number*/, const codec::ValueList& /*args*/,
                          const events::Payload* /*recorded*/) {}
    virtual void onUndecodable(std::size_t /*bytes*/) {}
    virtual void onAnswer(std::int64_t /*command*/, std::int64_t /*number*/,
                          const codec::ValueList& /*results*/) {}
    virtual void onErrorAnswer(std::int64_t /*command*/, std::int64_t /*number*/,
                               std::int32_t /*code*/) {}
};

}  // namespace protocol
