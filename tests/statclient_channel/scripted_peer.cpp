#include "scripted_peer.h"

#include "codec/asn_codec.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "statclient/adapters/cipher_holder.h"

namespace statclient::testing {

ScriptedPeer::ScriptedPeer() {
    started = platform::socketStartup() == 0;
    if (started) listener = platform::listenLoopback(0, 4, &boundPort);
}

ScriptedPeer::~ScriptedPeer() {
    closeConnection();
    closeListener();
    if (started) platform::socketCleanup();
}

common::ByteVector ScriptedPeer::addressEntry() const {
    return {127,
            0,
            0,
            1,
            static_cast<std::uint8_t>(boundPort >> 8),
            static_cast<std::uint8_t>(boundPort)};
}

bool ScriptedPeer::accept(std::uint32_t timeoutMs) {
    if (!listener) return false;
    closeConnection();
    connection = platform::acceptConnection(listener, timeoutMs);
    return connection != 0;
}

bool ScriptedPeer::sendRaw(const common::ByteVector& bytes) {
    std::size_t done = 0;
    while (connection && done < bytes.size()) {
        int n = platform::sendSome(connection, bytes.data() + done,
                                   static_cast<int>(bytes.size() - done), 5000);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return connection != 0;
}

bool ScriptedPeer::sendFrame(const common::ByteVector& payload) {
    common::ByteVector frame = {static_cast<std::uint8_t>(payload.size() >> 8),
                                static_cast<std::uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return sendRaw(frame);
}

bool ScriptedPeer::sendMessage(codec::ValueList values) {
    codec::OwnedValues owned(std::move(values));
    codec::AsnCodec codec;
    CipherHolder cipher;
    cipher.reset(cipherType, cipherKey);
    return sendFrame(cipher.encrypt(codec.encode(owned.values())));
}

std::optional<common::ByteVector> ScriptedPeer::readRaw(std::size_t count,
                                                        std::uint32_t timeoutMs) {
    common::ByteVector out;
    const std::uint64_t until = platform::systemMonotonicMs() + timeoutMs;
    std::uint8_t buffer[4096];
    while (connection && out.size() < count) {
        std::uint64_t now = platform::systemMonotonicMs();
        if (now >= until) return std::nullopt;
        if (!platform::waitReadable(connection, static_cast<std::uint32_t>(until - now))) continue;
        int want = static_cast<int>(std::min<std::size_t>(sizeof buffer, count - out.size()));
        int n = platform::receiveSome(connection, buffer, want);
        if (n <= 0) return std::nullopt;
        out.insert(out.end(), buffer, buffer + n);
    }
    if (out.size() < count) return std::nullopt;
    return out;
}

std::optional<common::ByteVector> ScriptedPeer::readFrame(std::uint32_t timeoutMs) {
    auto header = readRaw(2, timeoutMs);
    if (!header) return std::nullopt;
    std::size_t size = (std::size_t{(*header)[0]} << 8) | (*header)[1];
    if (size == 0) return common::ByteVector();
    return readRaw(size, timeoutMs);
}

std::string ScriptedPeer::readMessage(std::uint32_t timeoutMs) {
    auto frame = readFrame(timeoutMs);
    if (!frame) return "";
    CipherHolder cipher;
    cipher.reset(cipherType, cipherKey);
    codec::AsnCodec codec;
    codec::OwnedValues values(codec.decode(cipher.decrypt(*frame)));
    return codec::describeValues(values.values());
}

bool ScriptedPeer::waitForEnd(std::uint32_t timeoutMs) {
    const std::uint64_t until = platform::systemMonotonicMs() + timeoutMs;
    std::uint8_t buffer[1024];
    while (connection) {
        std::uint64_t now = platform::systemMonotonicMs();
        if (now >= until) return false;
        if (!platform::waitReadable(connection, static_cast<std::uint32_t>(until - now))) continue;
        if (platform::receiveSome(connection, buffer, sizeof buffer) <= 0) return true;
    }
    return true;
}

bool ScriptedPeer::staysQuiet(std::uint32_t timeoutMs) {
    return !connection || !platform::waitReadable(connection, timeoutMs);
}

void ScriptedPeer::closeConnection() {
    if (!connection) return;
    platform::shutdownSocket(connection);
    platform::closeSocket(connection);
    connection = 0;
}

void ScriptedPeer::resetConnection() {
    if (!connection) return;
    platform::setResetOnClose(connection);
    platform::closeSocket(connection);
    connection = 0;
}

void ScriptedPeer::closeListener() {
    if (!listener) return;
    platform::closeSocket(listener);
    listener = 0;
}

bool pumpUntil(platform::testing::VirtualLoop& loop, const std::function<bool()>& done,
               int attempts) {
    for (int i = 0; i < attempts; ++i) {
        if (done()) return true;
        loop.advance(100);
        platform::sleepMs(5);
    }
    return done();
}

}  // namespace statclient::testing
