#pragma once
// The client's side of one connection, as the installer speaks it, without a socket: frames
// in, frames out. An install sends the hello, reads the handshake reply and the settings push,
// then sends four command records (117), the file check (118), waits for its verdict, sends
// one timings report and is done. A held session stops after the settings and only answers
// pings.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "codec/asn_codec.h"
#include "common/bytes.h"
#include "tally.h"
#include "transport/cipher.h"

namespace loadgen {

class InstallDialogue {
  public:
    enum class Mode { Install, Hold };
    enum class Step {
        Continue,  // wait for the next frame
        Held,      // a held session has its settings; it only answers pings from now on
        Finished,  // everything is sent: close the sending side and wait for the server's end
        Failed,    // see failure()
    };

    // The codec is the thread's (a dialogue runs on one thread); index makes the content of
    // one install differ from the next.
    InstallDialogue(Mode mode, const std::string& md5, std::int64_t index, codec::AsnCodec& codec,
                    Tally& tally);

    // The hello, framed, appended to out.
    void start(common::ByteVector& out);
    // One received payload; frames to send are appended to out.
    Step onFrame(const std::uint8_t* data, std::size_t size, common::ByteVector& out);
    // The server did not answer in time: counted and reported by the caller.
    void onTimeout();
    const std::string& failure() const { return failed; }
    bool awaitingVerdict() const { return state == State::Verdict; }

  private:
    enum class State { Handshake, Settings, Verdict, Done, Holding };

    Step onHandshake(const std::uint8_t* data, std::size_t size);
    Step onSession(const std::uint8_t* data, std::size_t size, common::ByteVector& out);
    void keepSettings(const codec::Value* pairs);
    void sendRequests(common::ByteVector& out);
    void sendReport(common::ByteVector& out);
    void sendValues(const codec::ValueList& values, common::ByteVector& out);
    Step fail(const char* why);

    Mode mode;
    const std::string& md5;
    std::int64_t index;
    codec::AsnCodec& codec;
    Tally& tally;
    State state = State::Handshake;
    std::unique_ptr<transport::Cipher> cipher;
    std::int64_t nextRequest = 0;
    std::int64_t checkRequest = -1;
    std::chrono::steady_clock::time_point checkSentAt;
    std::string failed;
};

// Appends one frame (two-byte big-endian length, then the payload) to out.
void appendFrame(const std::uint8_t* payload, std::size_t size, common::ByteVector& out);

}  // namespace loadgen
