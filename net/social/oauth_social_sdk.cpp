/*
 * Runs a browser login against a social network with an authorization code and a PKCE verifier,
 * then uses the token for graph queries and app requests. A login opens a loopback listener, sends
 * the user to the authorize address and waits; Poll takes the redirect from the listener, and the
 * code it carries is traded for a token by a POST. The pending login's random state ties redirect
 * and answers to that login, so late ones for a replaced login are dropped. Results go through one
 * queue that Poll empties, so the owner must keep calling Poll for callbacks to run.
 */
#include "qv/net/oauth_social_sdk.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <map>
#include <span>
#include <stdexcept>

#include "qv/protocol/text_units.h"

namespace qv {

using nlohmann::json;

namespace oauth {

// Takes the number of random bytes, not of characters; the encoded text is longer. RAND_bytes
// reports success with 1, and on other results the login stops with an exception instead of going
// on with predictable values.
std::string RandomUrlSafe(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no randomness for the login");
  return Base64UrlEncode(raw);
}

// The PKCE challenge is the encoding of the raw 32 digest bytes, not of their hex form. The
// network repeats this computation on the verifier sent later with the code.
std::string S256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64UrlEncode(std::span<const uint8_t>(digest, sizeof digest));
}

}  // namespace oauth

namespace {

// A broken escape leaves no fields: the redirect then lacks its code.
std::map<std::string, std::string> ParseQuery(const std::string& q) {
  std::map<std::string, std::string> out;
  if (auto params = qv::ParseQuery(q)) {
    // When a key comes twice, emplace keeps the first value: "state=a&state=b" leaves state as
    // "a".
    for (auto& [key, value] : *params)
      out.emplace(std::move(key), std::move(value));
  }
  return out;
}

const char* kDonePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quorvela</title></head>"
    "<body><p>You are logged in. You can return to Quorvela now.</p></body></html>";
const char* kFailedPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quorvela</title></head>"
    "<body><p>The login did not complete. Return to Quorvela and try again.</p></body></html>";

// The answer's text for the log: error bodies of the network hold no secret,
// but are cut short.
std::string Brief(const WebResponse& r) {
  // An error text wins over the body, which is cut to its first 200 bytes. GraphGet and AppRequest
  // also hand this text to their callers as the error.
  std::string s = r.error.empty() ? r.text.substr(0, 200) : r.error;
  return "status " + std::to_string(r.status) + ": " + s;
}

}  // namespace

// Copies the addresses and ids; the clock and the login timeout keep their defaults.
OAuthSocialOptions OAuthSocialOptions::FromSettings(const GameSettings& s) {
  OAuthSocialOptions o;
  o.appId = s.socialAppId;
  o.authorizeUrl = s.socialAuthorizeUrl;
  o.tokenUrl = s.socialTokenUrl;
  o.graphUrl = s.socialGraphUrl;
  o.devAccount = s.socialDevAccount;
  return o;
}

// The web, device and token store objects are not owned and must outlive this one. The store may
// be null, in which case Init looks for no earlier token.
OAuthSocialSdk::OAuthSocialSdk(OAuthSocialOptions options, WebRequests& web, Device& device,
                               const ProtectedStore* tokenStore, std::string tokenKey)
    : options_(std::move(options)),
      web_(web),
      device_(device),
      tokenStore_(tokenStore),
      tokenKey_(std::move(tokenKey)) {}

// Web callbacks hold their own copy of the shared flag, so they can still read it once this object
// is gone and return before touching a member.
OAuthSocialSdk::~OAuthSocialSdk() {
  *alive_ = false;
}

// Seconds from an arbitrary start, good only for differences such as the login deadline. The
// steady clock keeps a change of the system time from ending a login early.
double OAuthSocialSdk::Now() const {
  if (options_.clock)
    return options_.clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Queues a result for Poll, so no caller gets its callback before its own call has returned.
void OAuthSocialSdk::Later(std::function<void()> fn) {
  ready_.push_back(std::move(fn));
}

void OAuthSocialSdk::Init(InitCallback onInitComplete) {
  // A repeated call does not ask the network again, but its callback still waits for Poll.
  if (initialized_) {
    Later(std::move(onInitComplete));
    return;
  }
  std::optional<std::string> stored = tokenStore_ ? tokenStore_->Get(tokenKey_) : std::nullopt;
  // With no store, no entry or an empty one there is nothing to verify, and the SDK becomes ready
  // without a token.
  if (!stored || stored->empty() || initializing_) {
    Later([this, cb = std::move(onInitComplete)] {
      initialized_ = true;
      cb();
    });
    return;
  }
  // A token from an earlier run: the network tells whose it is (and whether
  // it still holds) before the SDK reports itself ready.
  initializing_ = true;
  std::string token = *stored;
  web_.Get(options_.graphUrl + "/me?fields=id", {{"Authorization", "Bearer " + token}},
           [this, alive = alive_, token, cb = std::move(onInitComplete)](const WebResponse& r) {
             if (!*alive)
               return;
             // Parsing without exceptions gives a discarded value for bad JSON, and a failed
             // request gives null. Neither is an object, so both end in the same way: ready, but
             // not logged in.
             json me = r.Failed() ? json() : json::parse(r.text, nullptr, false);
             Later([this, token, cb, me] {
               initializing_ = false;
               initialized_ = true;
               // The id must be a string: {"id":"42"} restores the token for user 42, while
               // {"id":42} does not. The contains test must come first, because reading a missing
               // key of a constant json is not allowed.
               if (me.is_object() && me.contains("id") && me["id"].is_string())
                 token_ = SocialAccessToken{me["id"].get<std::string>(), token};
               cb();
             });
           });
}

void OAuthSocialSdk::LogInWithReadPermissions(const std::vector<std::string>& permissions,
                                              LoginCallback cb) {
  // One login can be pending at a time. The older one is told it was cancelled, and FinishLogin
  // closes its listener before Open is called again below.
  if (login_) {
    SocialLoginResult replaced;
    replaced.cancelled = true;
    replaced.error = "a newer login replaced this one";
    FinishLogin(replaced);
  }
  if (!listener_.Open()) {
    SocialLoginResult failed;
    failed.error = "no loopback listener: " + listener_.error();
    Later([cb, failed] { cb(failed); });
    return;
  }
  PendingLogin login;
  login.cb = std::move(cb);
  login.verifier = oauth::RandomUrlSafe(48);  // 64 characters
  login.state = oauth::RandomUrlSafe(16);
  // The port is known only after Open. The same text must go into the authorize address and later
  // into the token request, so it is kept with the login.
  login.redirectUri = "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/callback";
  login.deadline = Now() + options_.loginTimeoutSeconds;
  std::string scope;
  // Joins the names with commas, so "a" and "b" become "a,b"; an empty list gives an empty scope.
  for (const auto& p : permissions)
    scope += (scope.empty() ? "" : ",") + p;
  std::string url = options_.authorizeUrl +
                    "?response_type=code&client_id=" + PercentEncode(options_.appId) +
                    "&redirect_uri=" + PercentEncode(login.redirectUri) + "&state=" + login.state +
                    "&code_challenge=" + oauth::S256(login.verifier) +
                    "&code_challenge_method=S256&scope=" + PercentEncode(scope);
  // From here on the values must be read through login_, since the local one has been moved from.
  login_ = std::move(login);
  if (options_.devAccount.empty()) {
    device_.OpenUrl(url);
    return;
  }
  // The development network consents for the named account at once and
  // redirects to our listener, exactly as the browser would be sent there.
  url += "&dev_account=" + PercentEncode(options_.devAccount);
  std::string state = login_->state;
  // Success needs no handling here, because the redirect reaches the listener and Poll picks it
  // up. A failure counts only while this same login still waits; once the exchange has begun, the
  // outcome of this request no longer matters.
  web_.Get(url, {}, [this, alive = alive_, state](const WebResponse& r) {
    if (!*alive || !login_ || login_->state != state || login_->exchanging || !r.Failed())
      return;
    spdlog::info("social: the development consent failed ({})", Brief(r));
    SocialLoginResult failed;
    failed.error = "the social network refused the login (" + std::to_string(r.status) + ")";
    FinishLogin(failed);
  });
}

// The single way a login ends. The login is cleared and the listener closed before the callback is
// queued, so the callback can start a new login at once. Without a pending login it does nothing.
void OAuthSocialSdk::FinishLogin(SocialLoginResult result) {
  if (!login_)
    return;
  LoginCallback cb = std::move(login_->cb);
  login_.reset();
  listener_.Close();
  Later([cb, result] { cb(result); });
}

void OAuthSocialSdk::OnRedirect(const LoopbackListener::Request& request) {
  // Reading a missing key from this map yields an empty string, so an absent state, error or code
  // is treated like an empty one.
  auto q = ParseQuery(request.query);
  // Only our own redirect, carrying our state, ends the wait; anything else
  // (a stray request, a forged one) is answered and ignored.
  if (request.path != "/callback" || !login_ || q["state"] != login_->state || login_->exchanging) {
    listener_.Answer(404, kFailedPage);
    return;
  }
  // A refusal and a redirect without a code both count as cancelled. The browser gets its page
  // first, because FinishLogin closes the listener.
  if (!q["error"].empty() || q["code"].empty()) {
    listener_.Answer(200, kFailedPage);
    SocialLoginResult cancelled;
    cancelled.cancelled = true;
    cancelled.error = "the login was not granted";
    FinishLogin(cancelled);
    return;
  }
  listener_.Answer(200, kDonePage);
  listener_.Close();  // one redirect per login
  ExchangeCode(q["code"]);
}

// Needs a pending login. Setting exchanging makes Poll stop listening and stop checking the
// deadline; from then on the answer to the token request ends the login.
void OAuthSocialSdk::ExchangeCode(const std::string& code) {
  login_->exchanging = true;
  std::string body = "grant_type=authorization_code&code=" + PercentEncode(code) +
                     "&redirect_uri=" + PercentEncode(login_->redirectUri) +
                     "&client_id=" + PercentEncode(options_.appId) +
                     "&code_verifier=" + PercentEncode(login_->verifier);
  // The answer may come after a logout or a newer login. Comparing the state keeps it from storing
  // a token or ending the wrong login.
  std::string state = login_->state;
  web_.Post(options_.tokenUrl, {{"Content-Type", "application/x-www-form-urlencoded"}}, body,
            [this, alive = alive_, state](const WebResponse& r) {
              if (!*alive || !login_ || login_->state != state)
                return;
              json j = r.Failed() ? json() : json::parse(r.text, nullptr, false);
              // Both fields must be present as strings, since a token without its user is of no
              // use here.
              if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string() ||
                  !j.contains("user_id") || !j["user_id"].is_string()) {
                spdlog::info("social: the token exchange failed ({})", Brief(r));
                SocialLoginResult failed;
                failed.error = "the social network did not give a token";
                FinishLogin(failed);
                return;
              }
              // The token is stored before the result is queued, so the login callback already
              // finds the user logged in.
              token_ = SocialAccessToken{j["user_id"].get<std::string>(),
                                         j["access_token"].get<std::string>()};
              FinishLogin({});
            });
}

void OAuthSocialSdk::GraphGet(const std::string& query, GraphCallback cb) {
  // The query is appended directly to the graph address, as in "/me?fields=id", so it must bring
  // its own slash. Refusals are queued like answers.
  if (!token_ || query.empty() || query[0] != '/') {
    SocialGraphResult r;
    r.error = token_ ? "a graph query begins with '/'" : "not logged in";
    Later([cb, r] { cb(r); });
    return;
  }
  web_.Get(options_.graphUrl + query, {{"Authorization", "Bearer " + token_->tokenString}},
           [this, alive = alive_, cb](const WebResponse& w) {
             if (!*alive)
               return;
             SocialGraphResult r;
             // The raw text is kept even when the request failed or the JSON was bad, so the
             // caller can still look at what came back.
             r.rawResult = w.text;
             json j = json::parse(w.text, nullptr, false);
             if (w.Failed() || !j.is_object()) {
               r.error = w.Failed() ? Brief(w) : "the answer is not a JSON object";
             } else {
               r.resultDictionary = std::move(j);
             }
             Later([cb, r] { cb(r); });
           });
}

void OAuthSocialSdk::AppRequest(const std::string& message, const std::string& title,
                                AppRequestCallback cb) {
  if (!token_) {
    SocialAppRequestResult r;
    r.error = "not logged in";
    Later([cb, r] { cb(r); });
    return;
  }
  // Building the body as JSON escapes quotes and line breaks in the message and title.
  std::string body = json{{"message", message}, {"title", title}}.dump();
  web_.Post(
      options_.graphUrl + "/me/apprequests",
      {{"Authorization", "Bearer " + token_->tokenString}, {"Content-Type", "application/json"}},
      body, [this, alive = alive_, cb](const WebResponse& w) {
        if (!*alive)
          return;
        SocialAppRequestResult r;
        json j = json::parse(w.text, nullptr, false);
        // An answer counts as success only with a string request id; a good status alone is not
        // enough.
        if (w.Failed() || !j.is_object() || !j.contains("request") || !j["request"].is_string())
          r.error = w.Failed() ? Brief(w) : "the answer has no request id";
        else
          r.requestId = j["request"].get<std::string>();
        Later([cb, r] { cb(r); });
      });
}

void OAuthSocialSdk::LogOut() {
  // Dropping the token affects later calls; requests already sent carry their own copy. Ending the
  // login also makes a token answer still under way find nothing to complete.
  token_.reset();
  if (login_) {
    SocialLoginResult cancelled;
    cancelled.cancelled = true;
    cancelled.error = "logged out";
    FinishLogin(cancelled);
  }
}

// Empty when no login is pending.
std::string OAuthSocialSdk::PendingRedirectUri() const {
  return login_ ? login_->redirectUri : std::string{};
}

void OAuthSocialSdk::Poll() {
  if (login_ && !login_->exchanging) {
    // Several requests may be waiting, so a stray one does not hold up the real redirect behind
    // it. The loop ends as soon as a redirect finishes the login or starts the exchange.
    while (auto request = listener_.Poll()) {
      OnRedirect(*request);
      if (!login_ || login_->exchanging)
        break;
    }
    // Checked after the listener, so a redirect that has already arrived still wins over an
    // expired deadline.
    if (login_ && !login_->exchanging && Now() > login_->deadline) {
      SocialLoginResult timedOut;
      timedOut.cancelled = true;
      timedOut.error = "the login was not finished in time";
      FinishLogin(timedOut);
    }
  }
  // Results queued by this poll's callbacks wait for the next one, so a
  // callback that asks again never runs inside its own answer.
  auto ready = std::move(ready_);
  // A moved-from vector has no promised content, so it is emptied before callbacks queue new
  // results into it.
  ready_.clear();
  for (auto& fn : ready)
    fn();
}

}  // namespace qv
