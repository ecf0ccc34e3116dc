#pragma once
// The advertising SDK as the game uses it: one app id, a banner at the
// bottom of the screen, full-screen interstitials and one rewarded-video
// object. Loads complete later; every event arrives on the main thread.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv {

// What an ad request may say about its audience.
struct AdRequest {
  std::vector<std::string> testDevices;
  std::vector<std::string> keywords;
  std::string gender;  // "male", "female" or empty
  int birthYear = 0, birthMonth = 0, birthDay = 0;
  bool tagForChildDirectedTreatment = false;
  std::map<std::string, std::string> extras;
};

struct BannerEvents {
  std::function<void()> OnAdLoaded;
  std::function<void(const std::string& message)> OnAdFailedToLoad;
  std::function<void()> OnAdOpening;
  std::function<void()> OnAdClosed;
  std::function<void()> OnAdLeavingApplication;
};

class BannerView {
 public:
  virtual ~BannerView() = default;
  virtual void LoadAd(const AdRequest& request) = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // The banner is gone for good; no event follows.
  virtual void Destroy() = 0;
  BannerEvents events;
};

class InterstitialAd {
 public:
  virtual ~InterstitialAd() = default;
  virtual void LoadAd(const AdRequest& request) = 0;
  virtual bool IsLoaded() const = 0;
  virtual void Show() = 0;
  virtual void Destroy() = 0;
};

struct RewardedVideoEvents {
  std::function<void()> OnAdLoaded;
  std::function<void(const std::string& message)> OnAdFailedToLoad;
  std::function<void()> OnAdOpening;
  std::function<void()> OnAdStarted;
  std::function<void(const std::string& type, double amount)> OnAdRewarded;
  std::function<void()> OnAdClosed;
  std::function<void()> OnAdLeavingApplication;
};

class RewardBasedVideoAd {
 public:
  virtual ~RewardBasedVideoAd() = default;
  virtual void LoadAd(const AdRequest& request, const std::string& unitId) = 0;
  virtual bool IsLoaded() const = 0;
  virtual void Show() = 0;
  RewardedVideoEvents events;
};

class AdSdk {
 public:
  virtual ~AdSdk() = default;
  virtual void Initialize(const std::string& appId) = 0;
  // Whether the app pauses while an ad covers it; some platforms ignore it.
  virtual void SetPauseWhileAd(bool pause) = 0;
  virtual std::unique_ptr<BannerView> CreateBanner(const std::string& unitId) = 0;
  virtual std::unique_ptr<InterstitialAd> CreateInterstitial(const std::string& unitId) = 0;
  // The SDK's single rewarded-video object.
  virtual RewardBasedVideoAd& RewardBasedVideo() = 0;
  // Delivers events; called once per frame.
  virtual void Poll() {}
};

// Ad settings of the game: the network's address, the app id and four units.
struct AdSettings {
  std::string networkUrl = "http://127.0.0.1:4011/ads/v1";
  std::string appId = "quorvela-dev-app";
  std::string bannerUnit = "quorvela-banner";
  std::string rewardedUnit = "quorvela-rewarded";
  std::string interstitialBeforeVideoUnit = "quorvela-interstitial-1";
  std::string interstitialAfterVideoUnit = "quorvela-interstitial-2";
};

}  // namespace qv
