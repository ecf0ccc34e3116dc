#pragma once
// Per-match access tokens: the backend issues one per seat when a match is
// found, the relay checks it when a peer joins. A token binds a match id, a
// user id, the seat's peer id, the relay shard that holds the match and an
// expiry, signed with HMAC-SHA256 under a server secret that only the backend
// and the relays know.
//
// Text form: base64url(claims) "." base64url(mac), no padding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::relay {

struct MatchTokenClaims {
  std::string matchId;
  std::string userId;
  int peerId = 0;
  int64_t expiresAtUnixSeconds = 0;
  // The shard the match was placed on; every other shard refuses the token.
  std::string shardId;
  bool operator==(const MatchTokenClaims&) const = default;
};

class MatchTokenSigner {
 public:
  // An empty secret would make every token forgeable; it throws
  // std::invalid_argument.
  explicit MatchTokenSigner(std::string secret);

  // Ids longer than kMaxIdBytes are refused (empty result): a token must fit
  // in a join message.
  std::string Issue(const MatchTokenClaims& claims) const;

  // The claims when the signature matches (compared in constant time) and
  // the token has not expired at nowUnixSeconds; nothing otherwise.
  std::optional<MatchTokenClaims> Verify(std::string_view token, int64_t nowUnixSeconds) const;

  static constexpr size_t kMaxIdBytes = 128;

 private:
  std::string secret_;
};

}  // namespace qv::relay
