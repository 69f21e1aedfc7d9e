#pragma once
// Whether a downloaded program may be started although the statistics server could not
// confirm it: only a file that carries a valid code signature of a trusted publisher.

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

}  // namespace platform
