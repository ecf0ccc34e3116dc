/*
 * Hashes data, compares strings in constant time and makes random tokens, all on top of OpenSSL.
 * Digests come back as lowercase hex, and both random-string makers draw their bytes from one
 * helper. A session token carries its issue time ahead of its random part; the function that
 * hashes tokens looks for that prefix and keeps it readable in front of the digest. A failing
 * OpenSSL digest, HMAC or random call ends in std::runtime_error.
 */
#include "qv/server/common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace qv::server {

namespace {

std::vector<unsigned char> RandomBytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random generator failed");
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &len) == nullptr) {
    throw std::runtime_error("hmac failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xF]);
  }
  return out;
}

// Unequal lengths return early, so the time taken can show a length mismatch but not where the
// contents differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  if (a.empty())
    return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomToken(std::size_t bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<unsigned char> raw = RandomBytes(bytes);
  std::string out;
  // Three bytes become 4 characters, and a remainder of 1 or 2 bytes becomes 2 or 3, without
  // padding: 32 bytes give (128 + 2) / 3 = 43.
  out.reserve((bytes * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    uint32_t v = (uint32_t{raw[i]} << 16) | (uint32_t{raw[i + 1]} << 8) | raw[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = raw.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{raw[i]} << 16;
    if (rest == 2)
      v |= uint32_t{raw[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2)
      out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::string RandomHex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> raw = RandomBytes(bytes);
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

namespace {

constexpr std::size_t kTimeDigits = 11;

bool HasTimePrefix(std::string_view token) {
  // The size test comes first so that index 11 exists.
  if (token.size() <= kTimeDigits || token[kTimeDigits] != '.')
    return false;
  for (std::size_t i = 0; i < kTimeDigits; ++i) {
    const char c = token[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

}  // namespace

std::string NewSessionToken(int64_t nowMs) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token(kTimeDigits, '0');
  auto time = static_cast<uint64_t>(nowMs);
  // Fills from the last digit back, four bits a step, so leading zeros keep the width fixed and
  // tokens sort by time as plain text: 1000 ms is 0x3e8 and gives 000000003e8.
  for (std::size_t i = kTimeDigits; i-- > 0; time >>= 4)
    token[i] = kHex[time & 0xf];
  token += '.';
  token += RandomToken(32);
  return token;
}

std::string SessionTokenHash(std::string_view token) {
  if (!HasTimePrefix(token))
    return Sha256Hex(token);
  // The digest covers the whole token, prefix included: 12 + 64 = 76 characters. A token without
  // the prefix gets the 64 alone.
  std::string key(token.substr(0, kTimeDigits + 1));
  key += Sha256Hex(token);
  return key;
}

}  // namespace qv::server
