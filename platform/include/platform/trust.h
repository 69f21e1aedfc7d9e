#pragma once
// Code signatures of downloaded programs: whether one may be started although the statistics
// server could not confirm it, and whether it comes from the one publisher a build names.

#include <cstddef>
#include <cstdint>

namespace platform {

// True only when the file at path (8-bit text in the process's code page) has a valid
// signature that chains to a trusted root. Every doubt (no signature, bad signature, unknown
// publisher, unreadable file) gives false.
//
// Windows: WinVerifyTrust with the generic Authenticode policy, no user interface, no
// revocation look-up (which would go to the network).
// POSIX: there is no system-wide signature policy for Windows-style signed programs, so no
// file is ever trusted this way: an unconfirmed download is not started.
bool hasTrustedSignature(const char* path);

// True only when hasTrustedSignature holds, the signer's chain ends in a trusted root (asked
// again of the chain itself, since not every implementation of the system's check demands it:
// Wine's does not), and the signer's subject name (its simple display name: the common name as
// a rule) equals publisher, byte for byte. An empty or null publisher never matches.
//
// POSIX: false for every file, as above: a build that names a publisher starts nothing it
// cannot verify.
bool hasPublisherSignature(const char* path, const char* publisher);

// Test hook: a root certificate (DER) that the checks above take as trusted, as if it were
// installed on the machine, so tests can sign with a throw-away chain; null or 0 bytes clears
// it. Nothing in the product calls it. No effect on POSIX.
void trustRootForTests(const std::uint8_t* der, std::size_t size);

}  // namespace platform
