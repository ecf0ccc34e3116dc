// The push dispatcher's retries and the FCM HTTP v1 sender against a local
// endpoint that checks what a real one would: the signed assertion, the
// bearer token and the message.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "qv/server/common/http_server.h"
#include "qv/server/push/dev_push_service.h"
#include "qv/server/push/fcm_sender.h"
#include "qv/server/push/push_service.h"

namespace qv::test {
namespace {

using nlohmann::json;
using server::PushOutcome;

// Fails the first `failures` sends, then delivers; "dead" ids are invalid.
struct FlakyService : server::PushService {
  // Atomic because sends may run on the dispatcher's thread while the test resets and reads both
  // counters from its own.
  std::atomic<int> failures;
  std::atomic<int> calls{0};
  explicit FlakyService(int f) : failures(f) {}
  PushOutcome Send(const server::PushMessage& m) override {
    ++calls;
    // Checked before the countdown, so a dead id uses up none of the planned failures and all of
    // them fall on the live one.
    if (m.pushId == "dead")
      return PushOutcome::kInvalidToken;
    // The old value is compared: starting from 3, the sends see 3, 2 and 1 and fail, and the
    // fourth sees 0 and is delivered.
    if (failures-- > 0)
      return PushOutcome::kRetry;
    return PushOutcome::kDelivered;
  }
  std::string Name() const override { return "flaky"; }
};

// With three failures and five attempts allowed, "alive" gets through on its fourth try, which
// makes three retries. "dead" is settled by its first answer: it is counted as invalid, not
// retried, and its id goes to the callback.
TEST(PushDispatcher, RetriesAServiceThatIsDownAndForgetsDeadIds) {
  auto service = std::make_shared<FlakyService>(3);
  std::vector<std::string> forgotten;
  std::mutex mutex;
  server::PushDispatcherOptions o;
  // Backoffs of a few milliseconds keep the retries quick, far inside the ten seconds WaitIdle is
  // given.
  o.firstBackoff = std::chrono::milliseconds(1);
  o.maxBackoff = std::chrono::milliseconds(4);
  o.maxAttempts = 5;
  server::PushDispatcher d(service, o, [&](const std::string& id) {
    std::lock_guard lock(mutex);
    forgotten.push_back(id);
  });
  // Enqueueing never waits for the service.
  EXPECT_TRUE(d.Enqueue({"alive", "t", "b", {}}));
  EXPECT_TRUE(d.Enqueue({"dead", "t", "b", {}}));
  ASSERT_TRUE(d.WaitIdle(std::chrono::seconds(10)));
  auto c = d.counts();
  EXPECT_EQ(c.delivered, 1u);
  EXPECT_EQ(c.retried, 3u);
  EXPECT_EQ(c.invalid, 1u);
  EXPECT_EQ(forgotten, std::vector<std::string>{"dead"});

  // A service down for good gives up after maxAttempts.
  service->failures = 100;
  // The first part left this at 5, four sends for "alive" and one for "dead", so without the reset
  // the check below would see 10.
  service->calls = 0;
  d.Enqueue({"alive", "t", "b", {}});
  ASSERT_TRUE(d.WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(service->calls, 5);
  EXPECT_EQ(d.counts().failed, 1u);
}

TEST(DevPushService, OnlyTheTokensHolderReadsItsMessages) {
  // With these options a token keeps two messages, so the third send below pushes out "one".
  server::DevPushService dev(server::DevPushOptions{10, 2});
  const std::string a = dev.Register();
  const std::string b = dev.Register();
  EXPECT_NE(a, b);
  EXPECT_EQ(dev.Send({a, "t", "one", {{"k", "v"}}}), PushOutcome::kDelivered);
  EXPECT_EQ(dev.Send({a, "t", "two", {}}), PushOutcome::kDelivered);
  EXPECT_EQ(dev.Send({a, "t", "three", {}}), PushOutcome::kDelivered);  // the oldest goes
  EXPECT_EQ(dev.Send({"unknown", "t", "x", {}}), PushOutcome::kInvalidToken);
  json m;
  ASSERT_TRUE(dev.Take(a, m));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["body"], "two");
  // A registered token with nothing waiting still succeeds and gives an empty list, which replaces
  // what m held; only an unknown token makes Take return false.
  ASSERT_TRUE(dev.Take(b, m));
  EXPECT_TRUE(m.empty());
  ASSERT_TRUE(dev.Take(a, m));
  EXPECT_TRUE(m.empty());  // read once
  EXPECT_FALSE(dev.Take("unknown", m));
}

// EVP_DecodeBlock knows only the standard alphabet, wants whole groups of four and counts padding
// as decoded zero bytes. So the two URL characters are mapped back, the padding is restored and
// its bytes are cut off again: "YWI" becomes "YWI=", decodes to 3 bytes and is trimmed to the 2 of
// "ab".
std::string Base64UrlDecode(const std::string& in) {
  std::string s = in;
  for (char& c : s)
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  const size_t padding = (4 - s.size() % 4) % 4;
  s.append(padding, '=');
  std::string out(s.size(), '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // Malformed input makes n -1 and the result empty, which then fails the signature check or the
  // JSON parse that uses it.
  out.resize(n > static_cast<int>(padding) ? static_cast<size_t>(n) - padding : 0);
  return out;
}

// A fresh RSA pair as PEM text: the private half goes into the service account file, the public
// half lets the fake endpoint check what was signed with it.
struct Key {
  std::string privatePem, publicPem;
  Key() {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // p points into the BIO's own buffer, so the text has to be copied before BIO_free.
    privatePem.assign(p, static_cast<size_t>(n));
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k);
    n = BIO_get_mem_data(b, &p);
    publicPem.assign(p, static_cast<size_t>(n));
    BIO_free(b);
    EVP_PKEY_free(k);
  }
  bool Verifies(const std::string& input, const std::string& signature) const {
    BIO* b = BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size()));
    EVP_PKEY* k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Compared with 1 because OpenSSL may report an error as a negative number, which would
    // otherwise count as true.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, k) == 1 &&
              EVP_DigestVerify(
                  ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                  reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(k);
    return ok;
  }
};

// Takes one field out of a form-encoded body and undoes its percent escapes: for key "b",
// "a=1&b=x%3Ay" gives "x:y". A missing key gives an empty string.
std::string FormValue(const std::string& body, const std::string& key) {
  auto at = body.find(key + "=");
  if (at == std::string::npos)
    return {};
  auto end = body.find('&', at);
  // at is where the key starts, so the key and its "=" come off the length: in "a=1&b=2" the value
  // of "a" has 3 - 0 - 1 - 1 = 1 character. Without a following "&", npos takes the rest of the
  // body.
  std::string v =
      body.substr(at + key.size() + 1, end == std::string::npos ? end : end - at - key.size() - 1);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// A local stand-in for the token and send endpoints.
class FakeFcm {
 public:
  explicit FakeFcm(const Key& key) : key_(key) {
    auto routes = std::make_shared<server::HttpRoutes>();
    routes->Add("POST", "/token", [this](const server::HttpRequest& r, server::HttpReply reply) {
      ++signIns;
      const std::string assertion = FormValue(r.body, "assertion");
      const auto dot1 = assertion.find('.');
      // In "h.c.s" the dots are at 1 and 3: the signature "s" covers "h.c", and the claims are the
      // "c" between them. A single dot makes both positions equal and is refused.
      const auto dot2 = assertion.rfind('.');
      bool ok =
          FormValue(r.body, "grant_type") == "urn:ietf:params:oauth:grant-type:jwt-bearer" &&
          dot1 != std::string::npos && dot2 != dot1 &&
          key_.Verifies(assertion.substr(0, dot2), Base64UrlDecode(assertion.substr(dot2 + 1)));
      if (ok) {
        json claims = json::parse(Base64UrlDecode(assertion.substr(dot1 + 1, dot2 - dot1 - 1)),
                                  nullptr, false);
        ok = claims.is_object() && claims.value("iss", "") == "sender@test.invalid" &&
             claims.value("scope", "") == "https://www.googleapis.com/auth/firebase.messaging";
      }
      if (!ok) {
        reply(server::HttpResponse::Json(R"({"error":"invalid_grant"})", 400));
        return;
      }
      // The number in the token is that of the sign-in. An hour's lifetime outlasts the test, so
      // only a refused send should make the sender sign in again.
      reply(server::HttpResponse::Json(json{
          {"access_token", "at-" + std::to_string(signIns.load())},
          {"expires_in", 3600}}.dump()));
    });
    routes->Add("POST", "/send", [this](const server::HttpRequest& r, server::HttpReply reply) {
      ++sends;
      // The stale flag is tested last and cleared in the same step, so it refuses exactly one send
      // that carried a well-formed token.
      auto auth = r.headers.find("authorization");
      if (auth == r.headers.end() || auth->second.rfind("Bearer at-", 0) != 0 ||
          staleOnce.exchange(false)) {
        reply(server::HttpResponse::Json(R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})",
                                         401));
        return;
      }
      json body = json::parse(r.body, nullptr, false);
      lastMessage = body;
      const std::string token = body["message"].value("token", "");
      if (token == "gone") {
        reply(server::HttpResponse::Json(
            R"({"error":{"code":404,"status":"NOT_FOUND","details":[{"@type":"type.googleapis.com/google.firebase.fcm.v1.FcmError","errorCode":"UNREGISTERED"}]}})",
            404));
        return;
      }
      if (token == "busy") {
        reply(server::HttpResponse::Json(R"({"error":{"code":503,"status":"UNAVAILABLE"}})", 503));
        return;
      }
      reply(server::HttpResponse::Json(R"({"name":"projects/p/messages/1"})"));
    });
    server::HttpServerOptions o;
    // Port 0 lets the system choose a free port, which Url() then reads back from the server.
    o.port = 0;
    server_ = std::make_unique<server::HttpServer>(io_, o, routes);
    server_->Start();
    // Keeps run() from returning whenever no work is pending, so it must exist before the thread
    // starts.
    work_.emplace(boost::asio::make_work_guard(io_));
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread must be joined before the members its handlers use are destroyed; stop() makes
  // run() return even with work still pending.
  ~FakeFcm() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

  std::atomic<int> signIns{0}, sends{0};
  std::atomic<bool> staleOnce{false};
  json lastMessage;

 private:
  // Held by reference, so the key must outlive this object; the test declares it first.
  const Key& key_;
  // Declared before the work guard and the server, which use it, so it is destroyed after them.
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<server::HttpServer> server_;
  std::thread thread_;
};

TEST(FcmSender, SignsInWithTheServiceAccountAndMapsTheAnswers) {
  Key key;
  FakeFcm fcm(key);
  // The service account file as the project's console gives it.
  const std::string file = ::testing::TempDir() + "/qv_service_account.json";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // loaded.
  std::ofstream(file) << json{
      {"type", "service_account"},
      {"project_id", "quorvela-test"},
      {"client_email", "sender@test.invalid"},
      {"private_key", key.privatePem},
      {"token_uri",
       fcm.Url("/token")}}.dump();
  server::FcmOptions options;
  options.sendUrl = fcm.Url("/send");
  server::FcmSender sender(server::LoadFcmServiceAccount(file), options);

  EXPECT_EQ(
      sender.Send({"device-1", "Quorvela", "Hana has challenged you", {{"challengeId", "c1"}}}),
      PushOutcome::kDelivered);
  EXPECT_EQ(fcm.lastMessage["message"]["token"], "device-1");
  EXPECT_EQ(fcm.lastMessage["message"]["notification"]["body"], "Hana has challenged you");
  EXPECT_EQ(fcm.lastMessage["message"]["data"]["challengeId"], "c1");
  // The access token is kept: a second message signs in no more.
  EXPECT_EQ(sender.Send({"device-1", "t", "b", {}}), PushOutcome::kDelivered);
  EXPECT_EQ(fcm.signIns, 1);
  // A stale token signs in again once; dead ids and a busy service are told apart.
  fcm.staleOnce = true;
  // One Send covers the whole recovery: the kept token gets a 401, a second sign-in brings a new
  // one, and the repeated message is delivered.
  EXPECT_EQ(sender.Send({"device-1", "t", "b", {}}), PushOutcome::kDelivered);
  EXPECT_EQ(fcm.signIns, 2);
  EXPECT_EQ(sender.Send({"gone", "t", "b", {}}), PushOutcome::kInvalidToken);
  EXPECT_EQ(sender.Send({"busy", "t", "b", {}}), PushOutcome::kRetry);

  // A service account that does not sign in (another key) is retried later.
  Key other;
  server::FcmServiceAccount wrong = server::LoadFcmServiceAccount(file);
  wrong.privateKeyPem = other.privatePem;
  // A new sender has no token yet, so it must sign in, and its signature does not match the
  // endpoint's public key. The answer is kRetry rather than kInvalidToken, since the device id is
  // not at fault.
  server::FcmSender impostor(wrong, options);
  EXPECT_EQ(impostor.Send({"device-1", "t", "b", {}}), PushOutcome::kRetry);

  // A file without its key is refused at start, naming the field only.
  std::ofstream(file) << json{{"project_id", "p"}, {"client_email", "e"}}.dump();
  EXPECT_THROW(server::LoadFcmServiceAccount(file), std::runtime_error);
}

}  // namespace
}  // namespace qv::test
