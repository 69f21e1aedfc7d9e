#pragma once
// What every connection of the server shares.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "platform/tcp.h"
#include "server_log.h"

namespace statserver {

struct ServerContext {
    Options options;
    ServerLog log;
    // Pushed after every handshake, in this order.
    std::vector<std::pair<std::string, std::string>> settings;
    // Lower-case hex MD5 of the setup file; empty when there is none.
    std::string expectedMd5;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint32_t> nextSession{1};
    std::atomic<int> nextConnection{1};
    std::atomic<std::int32_t> nextRevision{1};
};

// One statistics connection, until it ends or the server stops. Closes the socket.
void runStatSession(ServerContext& context, platform::Socket socket, int connectionId);
// One HTTP request and its answer. Closes the socket.
void runHttpConnection(ServerContext& context, platform::Socket socket, int connectionId);

// Writes every byte or fails.
bool sendAll(platform::Socket socket, const std::uint8_t* data, std::size_t size);
// Lower-case hex MD5 of the file; empty when it cannot be read.
std::string fileMd5Hex(const std::string& path);

}  // namespace statserver
