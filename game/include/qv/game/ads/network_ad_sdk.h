#pragma once
// The ad SDK over our development ad network (quorvela-server's /ads/v1):
// requests go out through the world's web requests, creatives are drawn into
// the scene's ad views ("AdBannerView" at the bottom, "AdFullScreenView" over
// everything) with the headline in the interface language, a countdown and a
// close control. A rewarded video pays only when its countdown has run out;
// closing it earlier pays nothing.

#include <memory>
#include <string>
#include <vector>

#include "qv/platform/ads.h"
#include "qv/platform/picture.h"

namespace qv {

class World;
class Element;

class NetworkAdSdk : public AdSdk {
 public:
  NetworkAdSdk(World& world, AdSettings settings);
  ~NetworkAdSdk() override;

  void Initialize(const std::string& appId) override;
  void SetPauseWhileAd(bool pause) override { pauseWhileAd_ = pause; }
  std::unique_ptr<BannerView> CreateBanner(const std::string& unitId) override;
  std::unique_ptr<InterstitialAd> CreateInterstitial(const std::string& unitId) override;
  RewardBasedVideoAd& RewardBasedVideo() override;
  void Poll() override;

  // Requests sent to the network so far (tests and the log).
  int RequestsSent() const { return requests_; }

  // One loaded creative.
  struct Creative {
    std::string id, format, headline;
    std::string headlineEn, headlineAr;  // empty when the network gave none
    std::vector<Picture> frames;
    double seconds = 0;
  };
  // Loads a creative; done(nullptr, why) on failure. Used by the ad objects.
  void Load(const std::string& unit, const std::string& format,
            std::function<void(std::shared_ptr<Creative>, std::string)> done);

  // The full-screen view: shows a creative, counts down, closes.
  struct Showing;
  void ShowFullScreen(std::shared_ptr<Creative> creative, bool rewarded,
                      std::function<void()> onRewarded, std::function<void()> onClosed);
  void ShowBanner(const std::shared_ptr<Creative>& creative, bool visible);
  // Closes the full-screen ad now, as its close control does.
  void CloseFullScreen();
  bool FullScreenShowing() const { return showing_ != nullptr; }

 private:
  Element* View(const char* name) const;
  bool Arabic() const;
  // Writes the creative's headline of the interface language into a text.
  void DrawHeadline(const char* element, const Creative& creative, bool arabic);

  World& world_;
  AdSettings settings_;
  std::string appId_;
  bool pauseWhileAd_ = false;
  int requests_ = 0;
  std::unique_ptr<RewardBasedVideoAd> rewarded_;
  std::unique_ptr<Showing> showing_;
  // The banner on screen and the language its headline was drawn in.
  std::shared_ptr<Creative> banner_;
  bool bannerArabic_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
