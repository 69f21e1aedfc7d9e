#include "random_key.h"

#include "platform/random.h"

namespace protocol {

common::ByteVector randomKey(std::size_t size) {
    common::ByteVector out(size);
    if (size > 0 && !platform::fillRandom(out.data(), out.size())) out.clear();
    return out;
}

}  // namespace protocol
