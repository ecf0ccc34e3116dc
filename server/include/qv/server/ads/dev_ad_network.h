#pragma once
// A development ad network: banner, interstitial and rewarded-video
// creatives of our own, with a fill rate, a failure rate and a delay, so that
// the game's every ad path can be played through on one machine.
//
//   GET /ads/v1/load?app=<app id>&unit=<unit id>&format=<banner|interstitial|rewarded>&lang=<en|ar>
//       200 {"fill":false}                 nothing to show this time
//       200 {"fill":true,"creative":{...}} see docs/ad-network.md
//       403 unknown app id, 400 a bad query, 503 a failed request (failure rate)
//   GET /ads/v1/creative/<name>.png        the creatives' pictures
//   GET /ads/v1/stats                      requests counted per format

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "qv/server/common/http_server.h"

namespace qv::server {

struct AdNetworkSettings {
  std::string appId = "quorvela-dev-app";
  double fillRate = 1.0;     // share of valid requests that get a creative
  double failureRate = 0.0;  // share of requests that fail outright (503)
  double delaySeconds = 0.2;
  double videoSeconds = 5;  // length of the rewarded video
  int rewardAmount = 10;
};

// The network's creatives, drawn here: name ("banner-1", "interstitial-1",
// "video-1-0" ...) to PNG bytes.
std::map<std::string, std::string> DevAdCreatives();

// Runs fn after ms milliseconds on the server's network thread.
using AdDelay = std::function<void(int64_t ms, std::function<void()> fn)>;

class DevAdNetwork : public std::enable_shared_from_this<DevAdNetwork> {
 public:
  DevAdNetwork(AdNetworkSettings settings, AdDelay delay, uint64_t seed);
  // Adds the routes; creative addresses are made from the request's Host header.
  void AddRoutes(HttpRoutes& routes);
  void Load(const HttpRequest& request, HttpReply reply);
  uint64_t Requests() const { return requests_; }

 private:
  AdNetworkSettings settings_;
  AdDelay delay_;
  std::mutex mutex_;
  std::mt19937_64 random_;
  std::map<std::string, std::string> pictures_;  // name -> PNG bytes
  std::atomic<uint64_t> requests_{0};
  std::map<std::string, uint64_t> byFormat_;
};

}  // namespace qv::server
