// Per-match access tokens: only the relay's own, unexpired, untouched tokens pass.
#include <gtest/gtest.h>

#include <stdexcept>

#include "qv/server/relay/match_token.h"

namespace qv::relay {
namespace {

// Handed to Verify as the current time, so expiry is tested without the wall clock.
constexpr int64_t kNow = 1'700'000'000;

TEST(MatchToken, IssuedTokenVerifiesToItsClaims) {
  MatchTokenSigner signer("server-secret");
  MatchTokenClaims claims{"match-\xd8\xb9-42", "user-7", 3, kNow + 60, "backend-2/relay-5"};
  auto token = signer.Issue(claims);
  // The match id holds bytes outside ASCII, yet the token must stay within the base64url alphabet
  // and the dot.
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
      std::string::npos);
  EXPECT_EQ(signer.Verify(token, kNow), claims);
}

TEST(MatchToken, RejectsEverythingButAnIntactLiveToken) {
  MatchTokenSigner signer("server-secret");
  auto token = signer.Issue({"m1", "u1", 2, kNow + 60});
  // Swaps one character for another legal one and always changes it: "A" becomes "B", anything
  // else becomes "A". The refusal therefore can't come from a foreign character.
  auto flipped = [&](size_t at) {
    auto t = token;
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
  };
  const auto dot = token.find('.');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"no dot", token.substr(0, dot)},
      {"claims changed", flipped(2)},
      {"mac changed", flipped(dot + 3)},
      {"mac cut", token.substr(0, token.size() - 2)},
      {"padding", token + "="},
      {"foreign character", token.substr(0, dot) + "." + "*" + token.substr(dot + 2)},
      {"other secret", MatchTokenSigner("other-secret").Issue({"m1", "u1", 2, kNow + 60})},
      {"expired now", signer.Issue({"m1", "u1", 2, kNow})},
      {"expired long ago", signer.Issue({"m1", "u1", 2, 0})},
  };
  // A token that expires exactly at kNow is already refused; the one that passes above expires at
  // kNow + 60.
  for (const auto& [name, t] : cases)
    EXPECT_FALSE(signer.Verify(t, kNow)) << name;
}

TEST(MatchToken, RefusesAnEmptySecretAndOverlongIds) {
  EXPECT_THROW(MatchTokenSigner(""), std::invalid_argument);
  MatchTokenSigner signer("s");
  // An overlong id gives an empty token instead of an exception, so callers must check for it.
  // Verify refuses the empty text as well.
  EXPECT_EQ(signer.Issue({std::string(MatchTokenSigner::kMaxIdBytes + 1, 'm'), "u", 1, kNow}), "");
  EXPECT_EQ(signer.Issue({"m", "u", 1, kNow, std::string(MatchTokenSigner::kMaxIdBytes + 1, 's')}),
            "");
}

}  // namespace
}  // namespace qv::relay
