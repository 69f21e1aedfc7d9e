#include "statclient/channel/channel_state.h"

#include <climits>
#include <optional>
#include <string>

#include "statclient/channel/address_entry.h"
#include "statclient/channel/channel.h"
#include "statclient/channel/channel_engine.h"
#include "statclient/channel/engine_listener.h"
#include "statclient/settings/settings_store.h"

namespace statclient {

namespace {

// Push kinds: the entry after the request number of a message whose code is 0.
enum PushKind : std::int64_t {
    kPing = 0,
    kRedirect = 1,
    kSettings = 2,
    kCipher = 3,
    kText = 5,
    kCode23 = 23,
    kErrorAnswer = 238,
    kResultAnswer = 255,
};

// A cipher type outside int's range is unknown, not whatever its low bits say.
int cipherTypeOf(const codec::Value* value) {
    std::int64_t type = codec::longValue(value);
    return type < INT_MIN || type > INT_MAX ? -1 : static_cast<int>(type);
}

bool isString(const codec::Value* value) {
    return value && value->typeName() == codec::kStringName;
}

void putBigEndian(common::ByteVector& out, std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

codec::ValueList ChannelState::unpack(const common::ByteVector& packet) {
    StatAggregator* aggregator = channel->aggregator();
    std::unique_ptr<TimingSpan> span;
    if (aggregator) span = aggregator->beginSpan("stat.encryption");
    common::ByteVector plain = channel->cipher().decrypt(packet);
    if (aggregator)
        aggregator->endSpan(span.get(), "decode." + std::to_string(channel->cipher().cipherType()));
    span.reset();

    if (aggregator) span = aggregator->beginSpan("stat.serialization");
    codec::ValueList values = channel->codec().decode(plain);
    if (aggregator) aggregator->endSpan(span.get(), "unpack");
    return values;
}

HandshakeState::HandshakeState(ChannelEngine* engine, Channel* channel,
                               const common::ByteVector& versionBytes, std::uint32_t helloTail)
    : ChannelState(kHandshake, engine, channel) {
    hello_.reserve(kHelloSize);
    putBigEndian(hello_, channel->connection().framingKind(), 2);
    putBigEndian(hello_, static_cast<std::uint16_t>(channel->cipher().cipherFamily()), 2);
    putBigEndian(hello_, 1, 2);
    putBigEndian(hello_, static_cast<std::uint16_t>(engine ? engine->clientType() : 0), 2);
    for (std::size_t i = 0; i < 3; ++i)
        hello_.push_back(i < versionBytes.size() ? versionBytes[i] : 0);
    putBigEndian(hello_, helloTail, 4);
}

void HandshakeState::start() {
    channel->connection().send(hello_);
}

void HandshakeState::onData(const common::ByteVector& packet) {
    // The resource channel enters the session on any first packet, unread.
    if (channel->collectsConnectionStatistics()) readReply(packet);
    // A reply that could not be decoded has closed the connection on the way: the channel
    // is in state 0 with no object, or further on, and must stay out of the session.
    if (channel->stateObject() == this) channel->setState(kSession);
}

void HandshakeState::readReply(const common::ByteVector& packet) {
    // The reply is always read with cipher type 0.
    channel->cipher().reset(0, {});
    codec::OwnedValues values(unpack(packet));
    if (!engine) return;
    if (values.size() >= 1)
        engine->setSessionId(static_cast<std::uint32_t>(codec::longValue(values[0])));
    if (values.size() >= 2) engine->onAddressList(addressEntries(codec::byteArrayValue(values[1])));
    if (values.size() >= 4)
        channel->cipher().reset(cipherTypeOf(values[2]), codec::byteArrayValue(values[3]));
}

void SessionState::onData(const common::ByteVector& packet) {
    codec::OwnedValues values(unpack(packet));
    if (values.size() == 0) return;
    const std::int32_t code = static_cast<std::int32_t>(codec::longValue(values[0]));
    const bool hasNumber = values.size() >= 2 && values[1] != nullptr;
    const std::int32_t number =
        hasNumber ? static_cast<std::int32_t>(codec::longValue(values[1])) : 0;
    if (code != 0) {
        codec::ValueList rest;
        if (values.size() > 2) {
            rest.assign(values.values().begin() + 2, values.values().end());
            values.values().resize(2);
        }
        if (hasNumber)
            channel->onResponse(code, number, std::nullopt, std::move(rest));
        else if (engine)
            engine->onServerMessage(code, std::move(rest));
        else
            codec::deleteValues(rest);
        return;
    }
    onPush(packet, values.values(), hasNumber, number);
}

void SessionState::onPush(const common::ByteVector& packet, codec::ValueList& values,
                          bool hasNumber, std::int32_t number) {
    // Argument n of a push is entry 2 + n; it exists when the message is that long.
    auto has = [&](std::size_t n) { return values.size() > 2 + n; };
    auto arg = [&](std::size_t n) -> codec::Value* { return has(n) ? values[2 + n] : nullptr; };
    const std::int64_t kind = values.size() >= 3 ? codec::longValue(values[2]) : kPing;
    EngineListener* listener = channel->listener();

    switch (kind) {
        case kPing:
            // Echoed as it arrived, still enciphered and encoded.
            channel->connection().send(packet);
            break;
        case kRedirect: {
            if (!has(1) || !engine) break;
            common::ByteVector entry = codec::byteArrayValue(arg(1));
            if (entry.size() < kAddressEntrySize) break;
            engine->redirectPrimary(addressEntryAt(entry, 0));
            break;
        }
        case kSettings: {
            SettingsStore* store = engine ? engine->getStore() : nullptr;
            if (store && has(1))
                store->setRevision(static_cast<std::int32_t>(codec::longValue(arg(1))));
            const codec::Value* list = arg(2);
            if (store && list) {
                std::string type = list->typeName();
                if (type == codec::kCollectionName || type == codec::kArrayName) {
                    codec::ValueList items =
                        static_cast<const codec::ValueContainer*>(list)->items();
                    // A pair whose key or value is not a text is skipped, not read as "".
                    for (std::size_t i = 0; i + 1 < items.size(); i += 2)
                        if (isString(items[i]) && isString(items[i + 1]))
                            store->set(codec::stringValue(items[i]),
                                       codec::stringValue(items[i + 1]));
                }
            }
            channel->ensureConnectionSpan();
            if (listener) listener->onChannelState(0, EngineListener::kSettingsReceived);
            break;
        }
        case kCipher:
            if (has(2))
                channel->cipher().reset(cipherTypeOf(arg(1)), codec::byteArrayValue(arg(2)));
            break;
        case kText:
            if (listener && has(1)) listener->onServerText(codec::stringValue(arg(1)));
            break;
        case kCode23:
            if (listener) listener->onServerCode(23);
            break;
        case kErrorAnswer: {
            const std::int32_t result = static_cast<std::int32_t>(codec::longValue(arg(1)));
            std::optional<std::int32_t> error;
            if (has(2)) error = static_cast<std::int32_t>(codec::longValue(arg(2)));
            if (hasNumber)
                channel->onResponse(result, number, error, {});
            else if (engine)
                engine->onServerMessage(result, {});
            break;
        }
        case kResultAnswer: {
            codec::ValueList results;
            if (has(1)) {
                results.assign(values.begin() + 3, values.end());
                values.resize(3);
            }
            if (hasNumber)
                channel->onResponse(0, number, std::nullopt, std::move(results));
            else if (engine)
                engine->onServerMessage(0, std::move(results));
            else
                codec::deleteValues(results);
            break;
        }
        default:
            break;
    }
}

}  // namespace statclient
