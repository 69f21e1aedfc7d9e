#pragma once
// The type tags of a value's header byte and of an array's element tag.

#include <cstdint>

namespace codec::detail {

enum Tag : std::uint32_t {
    kTagNull = 0,
    kTagLong = 1,
    kTagBool = 2,
    kTagString = 3,
    kTagArray = 4,
    kTagCollection = 5,
    kTagBytes = 6,  // element tag of a ByteArray
};

}  // namespace codec::detail
