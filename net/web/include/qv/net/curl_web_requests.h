#pragma once
// The game's web requests over libcurl's multi interface. Nothing here runs
// on a thread of its own: Poll() moves every transfer forward without
// waiting and runs the completions on the caller's (the main) thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "qv/platform/settings.h"
#include "qv/platform/web.h"

namespace qv {

struct CurlWebOptions {
  // Addresses that begin with prefix trust exactly the certificate(s) in
  // caFile and nothing else, e.g. the word service's own certificate. Other
  // HTTPS addresses use the system's trust store. Certificates and host
  // names are always checked.
  struct PinnedCa {
    std::string prefix;
    std::string caFile;
  };
  std::vector<PinnedCa> pinned;
  double connectTimeoutSeconds = 10;
  double requestTimeoutSeconds = 30;
  // Answers beyond these sizes are refused as network errors.
  size_t maxTextBytes = 4 * 1024 * 1024;
  size_t maxPictureBytes = 8 * 1024 * 1024;
  // An echo request that got no answer by then is given up (its flag stays
  // false).
  double pingTimeoutSeconds = 10;
  // Tests turn the ICMP echo off to exercise the TCP fallback.
  bool allowIcmpEcho = true;
  std::string userAgent = "quorvela";

  // The options the game runs with: the word service's addresses pinned to
  // its certificate when one is configured.
  static CurlWebOptions FromSettings(const GameSettings& settings);
};

// True when bytes begin like a PNG, JPEG, GIF or WebP file.
bool LooksLikeImage(const std::vector<uint8_t>& bytes);

class CurlWebRequests : public WebRequests {
 public:
  explicit CurlWebRequests(CurlWebOptions options = {});
  ~CurlWebRequests() override;
  CurlWebRequests(const CurlWebRequests&) = delete;
  CurlWebRequests& operator=(const CurlWebRequests&) = delete;

  void Get(const std::string& url, const WebHeaders& headers, WebCallback cb) override;
  void Post(const std::string& url, const WebHeaders& headers, const std::string& body,
            WebCallback cb) override;
  void DownloadPicture(const std::string& url, PictureCallback cb) override;
  SyncWebResult GetSync(const std::string& url, double timeoutSeconds, size_t maxBytes) override;
  std::shared_ptr<const bool> Ping(const std::string& address) override;
  void Poll() override;

  // Transfers and echo requests still under way (for tests and shutdown).
  size_t InFlight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
