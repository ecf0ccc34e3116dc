/*
 * Keeps a banner, an interstitial and a rewarded video loaded, and pays coins for a watched video.
 * Start installs the video handlers and requests all three formats; from then on the SDK's events
 * drive reloads, and failed banner and video loads are retried after a growing delay. A reward is
 * paid only between a Show made here and the closing of that video, tracked by rewardOwed_. The
 * first reward also switches later interstitials to another ad unit.
 */
#include "qv/game/ads/ads_controller.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "qv/engine/world.h"
#include "qv/game/account/profile_manager.h"

namespace qv {

namespace {

constexpr double kFirstRetrySeconds = 2;
constexpr double kMaxRetrySeconds = 120;
constexpr int kRewardCoins = 10;

}  // namespace

// Doubles from 2 s and stops at 120 s: failure 1 waits 2 s, failure 2 waits 4 s, failure 6 waits
// 64 s, and failure 7 would give 128 s but is cut to 120 s. The clamp treats 0 as a first failure
// and keeps the power small for long runs of failures.
double AdsController::RetryDelay(int failures) {
  const int n = std::clamp(failures, 1, 30);
  return std::min(kMaxRetrySeconds, kFirstRetrySeconds * std::pow(2.0, n - 1));
}

void AdsController::Bind(Binder& b) {
  b.Ref("AdsNotification", AdsNotification, false);
  b.Offer("ShowRewardBasedVideo", [this] { ShowRewardBasedVideo(); });
  b.Offer("ShowBannerAd", [this] { ShowBannerAd(); });
  b.Offer("HideBannerAd", [this] { HideBannerAd(); });
}

AdSdk* AdsController::sdk() const {
  return world().services().ads.get();
}

void AdsController::Start() {
  if (!world().ClaimInstance(this))
    return;
  AdSdk* ads = sdk();
  ads->SetPauseWhileAd(true);
  ads->Initialize(world().services().settings.ads.appId);
  // The SDK owns this object, and only a pointer is kept. The handlers must be in place before the
  // first request below, or its outcome could go unheard.
  rewardBasedVideo = &ads->RewardBasedVideo();
  auto& e = rewardBasedVideo->events;
  e.OnAdLoaded = [this] { videoFailures_ = 0; };
  e.OnAdFailedToLoad = [this](const std::string& why) {
    // Retried, but after a growing wait: a network that is down, or has
    // nothing to show, must not be asked many times a second.
    ++videoFailures_;
    const double wait = RetryDelay(videoFailures_);
    spdlog::info("ads: rewarded video failed to load ({}); next try in {} s", why, wait);
    // Stops a retry that is still waiting, so two failures in a row do not leave two timers
    // running.
    world().scheduler().Stop(videoRetry_);
    videoRetry_ = Invoke(wait, [this] { RequestRewardBasedVideo(); });
  };
  e.OnAdOpening = [] {};
  e.OnAdStarted = [] {};
  e.OnAdRewarded = [this](const std::string&, double) { HandleRewarded(); };
  e.OnAdClosed = [this] {
    // A reward reported after closing pays nothing. The video is used up by then, so the next one
    // is requested at once.
    rewardOwed_ = false;
    RequestRewardBasedVideo();
  };
  e.OnAdLeavingApplication = [] {};
  createRequestOfInterstitialAds();
  RequestRewardBasedVideo();
  RequestBanner();
}

void AdsController::OnDestroy() {
  if (bannerView)
    bannerView->Destroy();
  bannerView.reset();
  if (interstitial)
    interstitial->Destroy();
  interstitial.reset();
  // The video object belongs to the SDK and may outlive this controller, so its handlers, which
  // capture "this", are removed. The banner and interstitial are owned here and are destroyed
  // instead.
  if (rewardBasedVideo)
    rewardBasedVideo->events = {};
}

// --- banner ------------------------------------------------------------------

void AdsController::RequestBanner() {
  AdSdk* ads = sdk();
  // A waiting retry is cancelled first, since it would otherwise replace the banner requested now.
  world().scheduler().Stop(bannerRetry_);
  if (bannerView)
    bannerView->Destroy();
  bannerView = ads->CreateBanner(world().services().settings.ads.bannerUnit);
  if (!bannerView)
    return;
  auto& e = bannerView->events;
  e.OnAdLoaded = [this] {
    bannerAdLoaded = true;
    bannerFailures_ = 0;
    ShowBannerAd();
  };
  e.OnAdFailedToLoad = [this](const std::string& why) {
    bannerAdLoaded = false;
    ++bannerFailures_;
    const double wait = RetryDelay(bannerFailures_);
    spdlog::info("ads: banner failed to load ({}); next try in {} s", why, wait);
    bannerRetry_ = Invoke(wait, [this] { RequestBanner(); });
  };
  e.OnAdOpening = [] {};
  e.OnAdClosed = [this] { RequestBanner(); };
  e.OnAdLeavingApplication = [] {};
  bannerView->LoadAd(AdRequest{});
}

void AdsController::ShowBannerAd() {
  if (bannerAdLoaded && bannerView)
    bannerView->Show();
}

void AdsController::HideBannerAd() {
  if (bannerView)
    bannerView->Hide();
}

// --- interstitial --------------------------------------------------------------

void AdsController::createRequestOfInterstitialAds() {
  if (videoAdPlayed)
    RequestInterstitialAfterVideoAds();
  else
    RequestInterstitialBeforeVideoAds();
}

void AdsController::RequestInterstitialBeforeVideoAds() {
  AdSdk* ads = sdk();
  if (interstitial)
    interstitial->Destroy();
  interstitialUnit = world().services().settings.ads.interstitialBeforeVideoUnit;
  interstitial = ads->CreateInterstitial(interstitialUnit);
  if (interstitial)
    interstitial->LoadAd(CreateAdRequest());
}

void AdsController::RequestInterstitialAfterVideoAds() {
  AdSdk* ads = sdk();
  if (interstitial)
    interstitial->Destroy();
  interstitialUnit = world().services().settings.ads.interstitialAfterVideoUnit;
  interstitial = ads->CreateInterstitial(interstitialUnit);
  if (interstitial)
    interstitial->LoadAd(CreateAdRequest());
}

void AdsController::ShowInterstitial() {
  if (interstitial && interstitial->IsLoaded())
    interstitial->Show();
}

// --- rewarded video ------------------------------------------------------------

void AdsController::RequestRewardBasedVideo() {
  if (!rewardBasedVideo)
    return;
  world().scheduler().Stop(videoRetry_);
  rewardBasedVideo->LoadAd(CreateAdRequest(), world().services().settings.ads.rewardedUnit);
}

void AdsController::ShowRewardBasedVideo() {
  if (rewardBasedVideo && rewardBasedVideo->IsLoaded()) {
    // Set before Show, so the debt already stands when the SDK reports a reward. With no video
    // loaded the notification appears instead and nothing is owed.
    rewardOwed_ = true;
    rewardBasedVideo->Show();
    return;
  }
  if (AdsNotification)
    AdsNotification->SetActive(true);
}

void AdsController::HandleRewarded() {
  // One video, one reward, whatever the SDK reports.
  if (!rewardOwed_)
    return;
  rewardOwed_ = false;
  videoAdPlayed = true;
  if (auto* pm = world().Get<ProfileManager>(); pm && pm->playerStats) {
    // Pays the fixed amount whatever the SDK reports: 40 coins become 50, and a second report for
    // the same video stops at the check above. Without loaded player stats no coins are added.
    pm->playerStats->playerCoins += kRewardCoins;
    pm->AssignPlayerData();
  }
  StartCoroutine(LoadAds());
}

AdRequest AdsController::CreateAdRequest() const {
  AdRequest r;
  r.testDevices = {"SIMULATOR", "0123456789ABCDEF0123456789ABCDEF"};
  r.keywords = {"game"};
  r.gender = "male";
  r.birthYear = 1985;
  r.birthMonth = 1;
  r.birthDay = 1;
  r.tagForChildDirectedTreatment = false;
  r.extras["color_bg"] = "9B30FF";
  return r;
}

// Runs after a reward. videoAdPlayed is already true by then, so the interstitial requested here
// comes from the after-video unit.
Routine AdsController::LoadAds() {
  co_await WaitSeconds(2);
  createRequestOfInterstitialAds();
  RequestRewardBasedVideo();
}

}  // namespace qv
