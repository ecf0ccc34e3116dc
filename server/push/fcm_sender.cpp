/*
 * Delivers push messages through the FCM HTTP API, signing in as a Google service account. The
 * account file is loaded first, and the constructor checks that its private key parses. Send then
 * asks AccessToken for a bearer token, which comes from the cache or from exchanging a signed
 * assertion at the account's token address. The HTTP answer is sorted into a PushOutcome that
 * tells the caller whether to retry, forget the push token or give up.
 */
#include "qv/server/push/fcm_sender.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "qv/protocol/text_units.h"

namespace qv::server {

using nlohmann::json;

namespace {

constexpr const char* kScope = "https://www.googleapis.com/auth/firebase.messaging";
constexpr int64_t kAssertionLifetime = 3600;
constexpr int64_t kRenewBefore = 120;  // seconds before the token's expiry

// libcurl write callback that gathers the response into the std::string behind user. Returning
// fewer bytes than were offered makes curl abort the transfer, so a response above 256 KiB ends
// with reached set to false.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * n > 256 * 1024)
    return 0;
  out->append(data, size * n);
  return size * n;
}

// reached means the whole transfer succeeded, whatever the HTTP status says. status stays 0 when
// no response arrived.
struct HttpResult {
  bool reached = false;
  long status = 0;
  std::string body;
};

HttpResult Post(const std::string& url, const std::string& body, const std::string& contentType,
                const std::string& bearer, double timeoutSeconds) {
  HttpResult result;
  CURL* easy = curl_easy_init();
  if (!easy)
    return result;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
  if (!bearer.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutSeconds * 1000));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // curl keeps only the pointer to the body, so the string has to outlive curl_easy_perform; the
  // caller's reference guarantees that here.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &result.body);
  CURLcode rc = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
  // The header list is not copied by curl either and may be freed only after the transfer is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  result.reached = rc == CURLE_OK;
  return result;
}

// The FCM error code of a refused send, from details[].errorCode.
std::string FcmErrorCode(const std::string& body) {
  // With exceptions turned off, text that is not JSON parses to a discarded value, which fails
  // is_object and gives an empty code.
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("error") || !j["error"].is_object())
    return {};
  const json& e = j["error"];
  if (e.contains("details") && e["details"].is_array())
    for (const json& d : e["details"])
      if (d.is_object() && d.contains("errorCode") && d["errorCode"].is_string())
        return d["errorCode"].get<std::string>();
  // Without an errorCode in the details, the broader status name is the best available reason.
  return e.value("status", std::string());
}

}  // namespace

FcmServiceAccount LoadFcmServiceAccount(const std::string& path) {
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("push: cannot read the service account file " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto j = json::parse(text.str(), nullptr, false);
  if (!j.is_object())
    throw std::runtime_error("push: " + path + " is not a JSON object");
  FcmServiceAccount a;
  // A missing key, a value that is not a string and an empty string are treated alike: an error
  // for a required field, while an optional one keeps the default already in the struct.
  auto field = [&](const char* key, std::string& out, bool required) {
    if (j.contains(key) && j[key].is_string() && !j[key].get<std::string>().empty())
      out = j[key].get<std::string>();
    else if (required)
      throw std::runtime_error("push: " + path + " has no \"" + key + "\"");
  };
  field("project_id", a.projectId, true);
  field("client_email", a.clientEmail, true);
  field("private_key", a.privateKeyPem, true);
  field("token_uri", a.tokenUri, false);
  return a;
}

FcmSender::FcmSender(FcmServiceAccount account, FcmOptions options, ClockFn now)
    : account_(std::move(account)), options_(std::move(options)), now_(std::move(now)) {
  if (!now_)
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  if (options_.sendUrl.empty())
    options_.sendUrl =
        "https://fcm.googleapis.com/v1/projects/" + account_.projectId + "/messages:send";
  // A key that does not load is a settings mistake to report at start.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(account_.privateKeyPem.data(),
                      static_cast<int>(account_.privateKeyPem.size())),
      BIO_free);
  // Parsed only as a check and then released; MakeAssertion loads the key again from the PEM text
  // when it signs.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key)
    throw std::runtime_error("push: the service account's private key cannot be read");
}

// Builds a JWT: header and claims are encoded separately, joined by a dot, and that exact text is
// signed with SHA-256. With now at 1000, the exp claim is 4600. Throws if the key cannot sign.
std::string FcmSender::MakeAssertion(int64_t now) const {
  const std::string header = Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})");
  const std::string claims = Base64UrlEncode(json{
      {"iss", account_.clientEmail},
      {"scope", kScope},
      {"aud", account_.tokenUri},
      {"iat", now},
      {"exp", now + kAssertionLifetime}}.dump());
  const std::string input = header + "." + claims;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(account_.privateKeyPem.data(),
                      static_cast<int>(account_.privateKeyPem.size())),
      BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    throw std::runtime_error("push: cannot sign with the service account's key");
  size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // The first call, without a buffer, reports the largest possible signature size. The second call
  // writes the signature and sets the real length, hence the resize afterwards.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data, input.size()) != 1)
    throw std::runtime_error("push: cannot sign with the service account's key");
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                     input.size()) != 1)
    throw std::runtime_error("push: cannot sign with the service account's key");
  signature.resize(length);
  return input + "." + Base64UrlEncode(signature);
}

// The mutex stays held during the sign-in request, so threads that arrive meanwhile wait and then
// find the new token in the cache instead of signing in too. A failed sign-in leaves the cached
// token and its expiry unchanged.
std::optional<std::string> FcmSender::AccessToken(bool forceNew) {
  std::lock_guard lock(mutex_);
  const int64_t now = now_();
  // For a token obtained at 1000 with a lifetime of 3600, the expiry is 4600: at 4479 it is still
  // reused, at 4480 it is renewed.
  if (!forceNew && !accessToken_.empty() && now + kRenewBefore < accessTokenExpires_)
    return accessToken_;
  const std::string body =
      "grant_type=" + PercentEncode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
      "&assertion=" + PercentEncode(MakeAssertion(now));
  HttpResult r = Post(account_.tokenUri, body, "application/x-www-form-urlencoded", "",
                      options_.timeoutSeconds);
  if (!r.reached || r.status != 200) {
    spdlog::warn("push: FCM sign-in at {} failed (status {})", account_.tokenUri, r.status);
    return std::nullopt;
  }
  auto j = json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string())
    return std::nullopt;
  accessToken_ = j["access_token"].get<std::string>();
  const int64_t lifetime = j.contains("expires_in") && j["expires_in"].is_number_integer()
                               ? j["expires_in"].get<int64_t>()
                               : 3600;
  // Counted from the time taken before the request, so a slow sign-in makes the token expire early
  // here, not late.
  accessTokenExpires_ = now + lifetime;
  return accessToken_;
}

PushOutcome FcmSender::Send(const PushMessage& message) {
  json body = {{"message",
                {{"token", message.pushId},
                 {"notification", {{"title", message.title}, {"body", message.body}}},
                 {"data", json(message.data)}}}};
  const std::string text = body.dump();
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only the second attempt, reached after a 401, bypasses the cache. A second 401 leaves the
    // loop and is reported as kRetry.
    auto token = AccessToken(attempt > 0);
    if (!token)
      return PushOutcome::kRetry;
    HttpResult r =
        Post(options_.sendUrl, text, "application/json", *token, options_.timeoutSeconds);
    if (!r.reached)
      return PushOutcome::kRetry;
    if (r.status == 200)
      return PushOutcome::kDelivered;
    if (r.status == 401)
      continue;  // the access token went stale: sign in again once
    const std::string code = FcmErrorCode(r.body);
    // INVALID_ARGUMENT can also mean a malformed message, so a 400 condemns the push token only if
    // the response text mentions the registration token.
    if (r.status == 404 || code == "UNREGISTERED" ||
        (r.status == 400 && code == "INVALID_ARGUMENT" &&
         r.body.find("registration token") != std::string::npos))
      return PushOutcome::kInvalidToken;
    // Rate limiting and server errors may pass, so the message is worth sending again; remaining
    // refusals, such as a 403, are final.
    if (r.status == 429 || r.status >= 500)
      return PushOutcome::kRetry;
    spdlog::warn("push: FCM refused a message (status {}, {})", r.status, code);
    return PushOutcome::kFailed;
  }
  return PushOutcome::kRetry;
}

}  // namespace qv::server
