#include <cstring>

#include "transport/cipher.h"

namespace transport {

common::ByteVector PlainCipher::encrypt(const common::ByteVector& input) const {
    return input;
}
common::ByteVector PlainCipher::decrypt(const common::ByteVector& input) const {
    return input;
}

common::ByteVector XorCipher::encrypt(const common::ByteVector& input) const {
    common::ByteVector out(input);
    const std::size_t k = keyBytes.size();
    if (k == 0) return out;  // nothing to mix in: the bytes pass unchanged
    for (std::size_t i = 0, j = 0; i < out.size(); ++i) {
        out[i] ^= keyBytes[j];
        if (++j == k) j = 0;
    }
    return out;
}

common::ByteVector XorCipher::decrypt(const common::ByteVector& input) const {
    return encrypt(input);
}

Rc4Cipher::Rc4Cipher() {
    state.fill(0);
}

void Rc4Cipher::setKey(const common::ByteVector& k) {
    keyBytes = k;
    if (k.empty()) {
        // A key schedule over no bytes is undefined; an unkeyed state passes the bytes.
        state.fill(0);
        keyed = false;
        return;
    }
    for (int i = 0; i < 256; ++i) state[i] = static_cast<std::uint8_t>(i);
    std::uint8_t j = 0;
    std::size_t kpos = 0;
    for (int i = 0; i < 256; ++i) {
        j = static_cast<std::uint8_t>(j + state[i] + k[kpos]);
        std::swap(state[i], state[j]);
        if (++kpos == k.size()) kpos = 0;
    }
    keyed = true;
}

void Rc4Cipher::apply(const std::uint8_t* in, std::uint8_t* out, std::size_t size) const {
    if (!keyed) {
        // The all-zero state yields a zero keystream.
        if (in != out && size) std::memmove(out, in, size);
        return;
    }
    // Word-sized cells avoid partial-register stalls on the byte swaps.
    std::uint32_t t[256];
    for (int n = 0; n < 256; ++n) t[n] = state[n];
    // The next step's t[i] is read before this step's stores, so the j chain does not wait
    // on them; when this step's j is that next i, the value just stored there is taken instead.
    std::uint32_t i = 1, j = 0;
    std::uint32_t ti = t[1];
    auto step = [&]() -> std::uint64_t {
        j = (j + ti) & 0xFF;
        const std::uint32_t tj = t[j];
        const std::uint32_t next = (i + 1) & 0xFF;
        std::uint32_t tnext = t[next];
        t[i] = tj;
        t[j] = ti;
        if (__builtin_expect(j == next, 0)) {
            tnext = ti;
            // A branch, not a select: a select would put the compare back on the j chain.
            asm volatile("" : "+r"(tnext));
        }
        const std::uint64_t key = static_cast<std::uint8_t>(t[(ti + tj) & 0xFF]);
        i = next;
        ti = tnext;
        return key;
    };
    std::size_t pos = 0;
    for (; pos + 8 <= size; pos += 8) {
        // The keystream word is gathered in a register: eight byte stores read back as one
        // word could not be forwarded and would stall.
        std::uint64_t stream = step();
#pragma GCC unroll 7
        for (int n = 1; n < 8; ++n) stream |= step() << (8 * n);
        std::uint64_t word;
        std::memcpy(&word, in + pos, 8);
        word ^= stream;
        std::memcpy(out + pos, &word, 8);
    }
    for (; pos < size; ++pos) out[pos] = static_cast<std::uint8_t>(in[pos] ^ step());
}

common::ByteVector Rc4Cipher::encrypt(const common::ByteVector& input) const {
    common::ByteVector out(input.size());
    apply(input.data(), out.data(), input.size());
    return out;
}

common::ByteVector Rc4Cipher::decrypt(const common::ByteVector& input) const {
    return encrypt(input);
}

std::unique_ptr<Cipher> makeCipher(int type) {
    switch (type) {
        case 0:
            return std::make_unique<PlainCipher>();
        case 1:
            return std::make_unique<XorCipher>();
        case 2:
            return std::make_unique<Rc4Cipher>();
        default:
            return nullptr;
    }
}

}  // namespace transport
