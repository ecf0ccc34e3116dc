#pragma once
// Small hashing and randomness helpers the server's trust rests on: session
// tokens and device secrets are kept only as SHA-256 hashes, and compared
// without leaking timing.

#include <cstddef>
#include <cstdint>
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

// A new session token: the time it was issued (11 lower-case hex characters
// of ms), a dot, then RandomToken(32).
std::string NewSessionToken(int64_t nowMs);

// What a session is stored and looked up under, never the token itself: a
// token's time prefix with its dot, then Sha256Hex of the whole token. New
// sessions thus go at the end of the sessions' index instead of each on a
// random page of it. A token without the prefix (issued before it existed)
// is stored as its hash alone.
std::string SessionTokenHash(std::string_view token);

}  // namespace qv::server
