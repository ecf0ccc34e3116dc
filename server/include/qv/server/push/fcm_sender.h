#pragma once
// Push through FCM's HTTP v1 API. The sender signs in with a service account
// (a JSON file from the project's settings: project_id, client_email,
// private_key, token_uri): it signs a JWT with the account's RSA key
// (RS256), trades it at token_uri for an OAuth 2.0 access token (kept until
// shortly before it expires), and posts each message to
// https://fcm.googleapis.com/v1/projects/<project_id>/messages:send.
// Both addresses can be pointed elsewhere, which the tests do with a local
// endpoint; the real service is not reachable from our build machines.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "qv/server/push/push_service.h"

namespace qv::server {

struct FcmServiceAccount {
  std::string projectId;
  std::string clientEmail;
  std::string privateKeyPem;
  std::string tokenUri = "https://oauth2.googleapis.com/token";
};

// Reads a service account file; throws std::runtime_error naming the file and
// the missing field (never the key).
FcmServiceAccount LoadFcmServiceAccount(const std::string& path);

struct FcmOptions {
  std::string sendUrl;  // empty: the v1 address of the account's project
  double timeoutSeconds = 10;
};

class FcmSender : public PushService {
 public:
  using ClockFn = std::function<int64_t()>;  // seconds since the epoch
  FcmSender(FcmServiceAccount account, FcmOptions options, ClockFn now = nullptr);
  PushOutcome Send(const PushMessage& message) override;
  std::string Name() const override { return "FCM"; }

  // The signed assertion the token exchange sends (exposed for tests).
  std::string MakeAssertion(int64_t nowSeconds) const;

 private:
  // An access token, fetched again when missing or about to expire.
  std::optional<std::string> AccessToken(bool forceNew);

  FcmServiceAccount account_;
  FcmOptions options_;
  ClockFn now_;
  std::mutex mutex_;
  std::string accessToken_;
  int64_t accessTokenExpires_ = 0;
};

}  // namespace qv::server
