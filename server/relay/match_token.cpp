/*
 * Issues and verifies signed, expiring tokens that carry a match, user, shard and peer. A token is
 * the encoded claims, a dot and the encoded HMAC-SHA256 of those claims. Issue and Verify share
 * one byte layout and one secret, so a layout change must be made in both, with a new
 * kTokenVersion to reject older tokens.
 */
#include "qv/server/relay/match_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <span>
#include <stdexcept>
#include <vector>

#include "qv/protocol/text_units.h"

namespace qv::relay {
namespace {

constexpr uint8_t kTokenVersion = 2;
constexpr size_t kMacBytes = 32;
// Keeps a relay token from ever verifying as some other kind of signed blob
// made with the same secret.
constexpr std::string_view kDomain = "qv-relay-match-token";

// The length takes one byte, so s may hold at most 255 bytes. Issue checks the ids against
// kMaxIdBytes first, which therefore must not exceed 255.
void PutText(std::vector<uint8_t>& out, std::string_view s) {
  out.push_back(static_cast<uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

std::array<uint8_t, kMacBytes> Mac(const std::string& secret, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> msg(kDomain.begin(), kDomain.end());
  // The zero byte marks where the domain text ends and the body begins.
  msg.push_back(0);
  msg.insert(msg.end(), body.begin(), body.end());
  std::array<uint8_t, kMacBytes> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), msg.data(), msg.size(),
       mac.data(), &len);
  return mac;
}

}  // namespace

MatchTokenSigner::MatchTokenSigner(std::string secret) : secret_(std::move(secret)) {
  if (secret_.empty())
    throw std::invalid_argument("relay token secret is empty");
}

std::string MatchTokenSigner::Issue(const MatchTokenClaims& claims) const {
  if (claims.matchId.size() > kMaxIdBytes || claims.userId.size() > kMaxIdBytes ||
      claims.shardId.size() > kMaxIdBytes || claims.peerId < 0 || claims.peerId > 255) {
    return {};
  }
  // Layout: version, three length-prefixed ids, one peer byte, eight expiry bytes. Ids of 2, 2 and
  // 1 bytes give 1 + 3 + 3 + 2 + 1 + 8 = 18 bytes.
  std::vector<uint8_t> body{kTokenVersion};
  PutText(body, claims.matchId);
  PutText(body, claims.userId);
  PutText(body, claims.shardId);
  body.push_back(static_cast<uint8_t>(claims.peerId));
  auto expiry = static_cast<uint64_t>(claims.expiresAtUnixSeconds);
  // Most significant byte first: an expiry of 258 ends in the bytes 1 and 2.
  for (int i = 7; i >= 0; --i)
    body.push_back(static_cast<uint8_t>(expiry >> (8 * i)));
  auto mac = Mac(secret_, body);
  return Base64UrlEncode(body) + "." + Base64UrlEncode(std::span<const uint8_t>(mac));
}

std::optional<MatchTokenClaims> MatchTokenSigner::Verify(std::string_view token,
                                                         int64_t nowUnixSeconds) const {
  // Bounds the decoding and hashing work before the signature is known to be good.
  if (token.size() > 1024)
    return std::nullopt;
  auto dot = token.find('.');
  if (dot == std::string_view::npos)
    return std::nullopt;
  auto body = Base64UrlDecode(token.substr(0, dot));
  auto mac = Base64UrlDecode(token.substr(dot + 1));
  // The comparison below reads kMacBytes from both buffers, so the length has to be settled here.
  if (!body || !mac || mac->size() != kMacBytes)
    return std::nullopt;
  // Check the signature before reading a single claim: nothing unsigned is
  // ever interpreted.
  auto expected = Mac(secret_, *body);
  // Takes the same time wherever the bytes differ, so timing does not reveal how much of a guess
  // was right.
  if (CRYPTO_memcmp(expected.data(), mac->data(), kMacBytes) != 0)
    return std::nullopt;

  const auto& b = *body;
  size_t pos = 0;
  auto text = [&](std::string& s) {
    if (pos >= b.size())
      return false;
    size_t len = b[pos++];
    // pos never passes the end, so this subtraction cannot wrap around.
    if (b.size() - pos < len)
      return false;
    s.assign(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + len));
    pos += len;
    return true;
  };
  MatchTokenClaims c;
  if (b.empty() || b[pos++] != kTokenVersion)
    return std::nullopt;
  // Exactly nine bytes must remain, one for the peer and eight for the expiry, which rules out
  // trailing data and makes the reads below stay in bounds.
  if (!text(c.matchId) || !text(c.userId) || !text(c.shardId) || b.size() - pos != 9)
    return std::nullopt;
  c.peerId = b[pos++];
  uint64_t expiry = 0;
  for (int i = 0; i < 8; ++i)
    expiry = (expiry << 8) | b[pos++];
  c.expiresAtUnixSeconds = static_cast<int64_t>(expiry);
  // A token is already invalid in the second it expires: an expiry of 500 fails when now is 500
  // and passes at 499.
  if (c.expiresAtUnixSeconds <= nowUnixSeconds)
    return std::nullopt;
  return c;
}

}  // namespace qv::relay
