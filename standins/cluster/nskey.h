// The stand-in peer's key block: the shared secret of its host as the keyed
// digest consumes it.
//
// Built from the first line of <root>/config/.auth_secret: for each position
// i < 64 holding an ASCII letter or digit c, word i % 16 += c << (i / 4).
// Written here, apart from the client's loader, so the two check each other.
// Pure functions; the caller owns the key array and should wipe it after use.
#pragma once

#include <cstdint>
#include <string>

namespace xrpeer {

// False when the file cannot be read (*why, when given, then says which file
// and why).
bool peer_key_block(const std::string& root, uint32_t key[16], std::string* why = nullptr);
// From the first 64 bytes of the line as read (zero past its end); every
// position counts, also after a zero byte.
void peer_key_block_from_bytes(const char line[64], uint32_t key[16]);
// From a NUL-terminated line.
void peer_key_block_from_line(const char* line, uint32_t key[16]);

}  // namespace xrpeer
