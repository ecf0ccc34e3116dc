/*
 * Holds an in-memory OAuth authorization-code service with PKCE for a fixed list of accounts. The
 * constructor turns the settings into accounts, friend lists and pictures, which the methods here
 * then read without a lock. A login passes through CheckAuthorize, Consent, which issues a
 * short-lived code, and ExchangeCode, which trades that code for an access token; Owner and Check
 * later resolve the token. Codes, tokens and app requests change at run time and are guarded by
 * mutex_. Codes and tokens are stored under their SHA-256, so the maps never hold the values
 * handed to clients.
 */
#include "qv/server/social/dev_social_network.h"

#include <openssl/sha.h>

#include <algorithm>
#include <span>
#include <stdexcept>

#include "qv/protocol/text_units.h"
#include "qv/server/common/crypto.h"
#include "qv/server/social/png.h"

namespace qv::server {

namespace {

// The routes join account ids into URL paths without escaping, so widening this alphabet would
// mean encoding them there.
bool IdOk(const std::string& id) {
  if (id.empty() || id.size() > 64)
    return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  });
}

// The PKCE verifier's alphabet and length: 43 to 128 unreserved characters.
bool VerifierOk(const std::string& v) {
  if (v.size() < 43 || v.size() > 128)
    return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

bool Base64UrlOk(const std::string& s, size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '-' || c == '_';
         });
}

// Bytes of 0x80 and above fail whether char is signed (negative, so not above 0x20) or unsigned
// (not below 0x7f), which leaves visible ASCII only.
bool PrintableOk(const std::string& s, size_t maxLength) {
  return !s.empty() && s.size() <= maxLength &&
         std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

DevSocialSettings DefaultDevSocialSettings() {
  DevSocialSettings s;
  s.accounts = {
      {"dev-amira", "Amira", "Haddad", "amira@dev.quorvela.test"},
      {"dev-bilal", "Bilal", "Karim", "bilal@dev.quorvela.test"},
      {"dev-chloe", "Chloe", "Martin", "chloe@dev.quorvela.test"},
      {"dev-dawud", "Dawud", "Nasser", ""},  // shares no e-mail
      {"dev-elena", "Elena", "Rossi", "elena@dev.quorvela.test"},
      {"dev-farah", "Farah", "Saleh", "farah@dev.quorvela.test"},
  };
  // Each pair is listed once and the constructor adds both directions, so dev-amira ends up with
  // dev-bilal, dev-chloe and dev-farah, in that order.
  s.friendships = {{"dev-amira", "dev-bilal"}, {"dev-amira", "dev-chloe"},
                   {"dev-bilal", "dev-chloe"}, {"dev-dawud", "dev-elena"},
                   {"dev-elena", "dev-farah"}, {"dev-amira", "dev-farah"}};
  return s;
}

// Encodes the raw 32 digest bytes, not their hex form. 256 bits at 6 bits a character make 43
// characters without padding, the length CheckAuthorize demands of a challenge.
std::string S256Challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64UrlEncode(std::span<const uint8_t>(digest, sizeof digest));
}

bool IsLoopbackRedirect(const std::string& uri) {
  const std::string prefix = "http://127.0.0.1:";
  if (uri.size() > 512 || uri.compare(0, prefix.size(), prefix) != 0)
    return false;
  size_t i = prefix.size();
  size_t digits = 0;
  long port = 0;
  // The limit of six digits keeps port at 999999 or less, so it cannot overflow; a longer run
  // still fails the range test below.
  while (i < uri.size() && uri[i] >= '0' && uri[i] <= '9' && digits < 6) {
    port = port * 10 + (uri[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || port < 1 || port > 65535 || i >= uri.size() || uri[i] != '/')
    return false;
  // A path of plain characters only: no fragment, no user info, no spaces.
  return std::all_of(uri.begin() + static_cast<long>(i), uri.end(), [](char c) {
    // A question mark passes, so a redirect may already carry a query; Consent picks its separator
    // accordingly.
    return c > 0x20 && c < 0x7f && c != '#' && c != '@' && c != '\\';
  });
}

// Throws std::invalid_argument on the first bad entry, so a constructed network has consistent
// data. Accounts must be loaded before friendships, because each friendship is checked against
// accounts_.
DevSocialNetwork::DevSocialNetwork(DevSocialSettings settings, ClockMs nowMs)
    : settings_(std::move(settings)), nowMs_(std::move(nowMs)) {
  for (const auto& a : settings_.accounts) {
    if (!IdOk(a.id))
      throw std::invalid_argument("social: account id '" + a.id + "' is not [A-Za-z0-9_-]{1,64}");
    if (a.firstName.empty() && a.lastName.empty())
      throw std::invalid_argument("social: account " + a.id + " has no name");
    if (!accounts_.emplace(a.id, a).second)
      throw std::invalid_argument("social: account " + a.id + " is listed twice");
    std::string seed = a.id;
    // The name check above guarantees that at least one name is non-empty, so taking a first
    // character here is valid.
    pictures_[a.id] = AvatarPng(a.firstName.empty() ? a.lastName[0] : a.firstName[0], seed);
    friends_[a.id];
  }
  for (const auto& [x, y] : settings_.friendships) {
    if (!accounts_.count(x) || !accounts_.count(y) || x == y)
      throw std::invalid_argument("social: friendship " + x + " - " + y + " names no two accounts");
    // Skips a friend already in the list, so naming a pair twice, or once in each order, leaves
    // single entries.
    auto add = [this](const std::string& from, const std::string& to) {
      auto& list = friends_[from];
      if (std::find(list.begin(), list.end(), to) == list.end())
        list.push_back(to);
    };
    add(x, y);
    add(y, x);
  }
}

// The pointer refers into accounts_, so it must not outlive the network. Null means the id is
// unknown.
const DevSocialAccount* DevSocialNetwork::FindAccount(const std::string& id) const {
  auto it = accounts_.find(id);
  return it == accounts_.end() ? nullptr : &it->second;
}

std::vector<std::string> DevSocialNetwork::FriendsOf(const std::string& id) const {
  auto it = friends_.find(id);
  return it == friends_.end() ? std::vector<std::string>{} : it->second;
}

// Returns an empty string when the request is acceptable, otherwise the reason for the first test
// that failed.
std::string DevSocialNetwork::CheckAuthorize(const AuthorizeRequest& r) const {
  if (r.responseType != "code")
    return "response_type must be code";
  if (std::find(settings_.clientIds.begin(), settings_.clientIds.end(), r.clientId) ==
      settings_.clientIds.end())
    return "unknown client_id";
  if (!IsLoopbackRedirect(r.redirectUri))
    return "redirect_uri must be http://127.0.0.1:<port>/...";
  if (!PrintableOk(r.state, 256))
    return "state is missing or malformed";
  if (r.codeChallengeMethod != "S256")
    return "code_challenge_method must be S256";
  if (!Base64UrlOk(r.codeChallenge, 43))
    return "code_challenge must be the base64url SHA-256 of the verifier";
  return {};
}

// Takes no lock itself: the caller must hold mutex_. An entry whose expiry equals now already
// counts as expired, matching the tests in ExchangeCode and Owner.
void DevSocialNetwork::DropExpired(int64_t now) {
  std::erase_if(codes_, [now](const auto& kv) { return kv.second.expiresAtMs <= now; });
  std::erase_if(tokens_, [now](const auto& kv) { return kv.second.expiresAtMs <= now; });
}

// Checks the request again because it may come straight from a submitted form. Returns nothing if
// that check fails, the account is unknown, or the table is still full after expired entries are
// dropped.
std::optional<std::string> DevSocialNetwork::Consent(const AuthorizeRequest& r,
                                                     const std::string& accountId) {
  if (!CheckAuthorize(r).empty() || !FindAccount(accountId))
    return std::nullopt;
  std::string code = RandomToken(32);
  int64_t now = nowMs_();
  {
    std::lock_guard lock(mutex_);
    // Expired entries are swept only when the limit is reached, which spares ordinary calls a full
    // scan; the second test sees whether that freed any room.
    if (codes_.size() >= settings_.maxPendingCodes)
      DropExpired(now);
    if (codes_.size() >= settings_.maxPendingCodes)
      return std::nullopt;
    // Client, redirect and challenge are stored with the code so that ExchangeCode can require the
    // same ones again.
    codes_[Sha256Hex(code)] = {accountId, r.clientId, r.redirectUri, r.codeChallenge,
                               now + settings_.codeLifetimeMs};
  }
  // A redirect ending in "/cb" continues with "?code=", while one ending in "/cb?x=1" continues
  // with "&code=". The state is percent-encoded because it may itself contain "&" or "=".
  char sep = r.redirectUri.find('?') == std::string::npos ? '?' : '&';
  return r.redirectUri + sep + "code=" + code + "&state=" + PercentEncode(r.state);
}

// Yields either a grant or an OAuth error code as a string. The lock is held from lookup to token
// storage, so two requests with the same code cannot both succeed.
std::variant<TokenGrant, std::string> DevSocialNetwork::ExchangeCode(const std::string& code,
                                                                     const std::string& verifier,
                                                                     const std::string& redirectUri,
                                                                     const std::string& clientId) {
  if (code.empty() || code.size() > 256)
    return std::string("invalid_grant");
  int64_t now = nowMs_();
  std::lock_guard lock(mutex_);
  auto it = codes_.find(Sha256Hex(code));
  if (it == codes_.end())
    return std::string("invalid_grant");
  // Copied first, because erasing the entry invalidates the iterator and the fields are still
  // needed below.
  PendingCode pending = it->second;
  codes_.erase(it);  // one attempt per code, whatever comes of it
  if (pending.expiresAtMs <= now)
    return std::string("invalid_grant");
  if (pending.clientId != clientId)
    return std::string("invalid_client");
  if (pending.redirectUri != redirectUri)
    return std::string("invalid_grant");
  // Hashing the verifier must reproduce the challenge given at authorization, which ties the
  // exchange to whoever started the login. A 42-character verifier is refused before any hashing.
  if (!VerifierOk(verifier) || !ConstantTimeEquals(S256Challenge(verifier), pending.challenge))
    return std::string("invalid_grant");
  if (tokens_.size() >= settings_.maxLiveTokens)
    DropExpired(now);
  // The code is already spent by now, so a client that gets this answer has to start a new login.
  if (tokens_.size() >= settings_.maxLiveTokens)
    return std::string("temporarily_unavailable");
  TokenGrant grant;
  grant.accessToken = RandomToken(32);
  grant.userId = pending.accountId;
  // Milliseconds become whole seconds, rounded down: 3600000 gives 3600 and 1999 gives 1.
  grant.expiresInSeconds = settings_.tokenLifetimeMs / 1000;
  tokens_[Sha256Hex(grant.accessToken)] = {{pending.accountId, clientId},
                                           now + settings_.tokenLifetimeMs};
  return grant;
}

// Maps an access token to its account and app, or to nothing if it is unknown or expired. An
// expired entry is removed on the way, so a lookup can change tokens_.
std::optional<DevSocialNetwork::TokenOwner> DevSocialNetwork::Owner(const std::string& token) {
  if (token.empty() || token.size() > 256)
    return std::nullopt;
  int64_t now = nowMs_();
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(Sha256Hex(token));
  if (it == tokens_.end())
    return std::nullopt;
  if (it->second.expiresAtMs <= now) {
    tokens_.erase(it);
    return std::nullopt;
  }
  return it->second.owner;
}

// Owner has released the lock by the time the profile is read. An account without an e-mail yields
// an empty email string here.
std::optional<SocialIdentity> DevSocialNetwork::Check(const std::string& token) {
  auto owner = Owner(token);
  if (!owner)
    return std::nullopt;
  const DevSocialAccount* a = FindAccount(owner->accountId);
  if (!a)
    return std::nullopt;
  return SocialIdentity{a->id, owner->appId, a->firstName, a->lastName, a->email, FriendsOf(a->id)};
}

std::string DevSocialNetwork::RecordAppRequest(const TokenOwner& from, const std::string& message,
                                               const std::string& title) {
  std::lock_guard lock(mutex_);
  // The counter moves under the lock and is not reset when old records are dropped, so ids do not
  // repeat within a run.
  std::string id = "req-" + std::to_string(nextRequest_++);
  // A bounded record: the development network keeps the latest requests only.
  if (appRequests_.size() >= 1000)
    appRequests_.erase(appRequests_.begin());
  appRequests_.push_back({id, from.accountId, from.appId, message, title});
  return id;
}

// Returns a copy made under the lock, so the caller can walk it while new requests are being
// recorded.
std::vector<AppRequestRecord> DevSocialNetwork::AppRequests() const {
  std::lock_guard lock(mutex_);
  return appRequests_;
}

const std::string& DevSocialNetwork::Picture(const std::string& id) const {
  // A static empty string gives unknown ids something to refer to, since the method returns a
  // reference.
  static const std::string kNone;
  auto it = pictures_.find(id);
  return it == pictures_.end() ? kNone : it->second;
}

}  // namespace qv::server
