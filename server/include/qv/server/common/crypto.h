#pragma once
// Small hashing and randomness helpers the server's trust rests on: session
// tokens and device secrets are kept only as SHA-256 hashes, and compared
// without leaking timing.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::server {

// Lower-case hex of SHA-256(data).
std::string Sha256Hex(std::string_view data);

// True when a and b are equal; the time taken depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Lower-case hex of HMAC-SHA256(key, data).
std::string HmacSha256Hex(std::string_view key, std::string_view data);
// `bytes` bytes from the operating system's generator, as URL-safe base64
// without padding. Throws std::runtime_error when the generator fails.
std::string RandomToken(std::size_t bytes = 32);

// The same randomness as lower-case hex.
std::string RandomHex(std::size_t bytes = 32);

}  // namespace qv::server
