#pragma once
// Adverts through the ad SDK: a banner at the bottom of the screen,
// full-screen interstitials between matches and rewarded videos that pay 10
// coins. Failed banner and rewarded-video loads are tried again after a wait
// that doubles up to a cap, so an ad network that is down is not hammered.

#include <memory>
#include <string>

#include "qv/engine/behaviour.h"
#include "qv/platform/ads.h"

namespace qv {

class AdsController : public Behaviour {
 public:
  const char* TypeName() const override { return "AdsController"; }
  void Bind(Binder& b) override;
  void Start() override;
  void OnDestroy() override;

  void ShowBannerAd();
  void HideBannerAd();
  void RequestBanner();
  void createRequestOfInterstitialAds();
  void RequestInterstitialBeforeVideoAds();
  void RequestInterstitialAfterVideoAds();
  void ShowInterstitial();
  void RequestRewardBasedVideo();
  void ShowRewardBasedVideo();
  AdRequest CreateAdRequest() const;
  Routine LoadAds();

  // Waits before the next try after n failed loads in a row (n >= 1).
  static double RetryDelay(int failures);

  bool videoAdPlayed = false;
  bool bannerAdLoaded = false;
  Element* AdsNotification = nullptr;
  std::unique_ptr<InterstitialAd> interstitial;
  RewardBasedVideoAd* rewardBasedVideo = nullptr;
  std::unique_ptr<BannerView> bannerView;
  // The units the current interstitial was made for (tests, the log).
  std::string interstitialUnit;

 private:
  void HandleRewarded();
  AdSdk* sdk() const;
  int bannerFailures_ = 0;
  int videoFailures_ = 0;
  RoutineHandle bannerRetry_, videoRetry_;
  // Set when a video is shown; a reward counts only once per shown video.
  bool rewardOwed_ = false;
};

}  // namespace qv
