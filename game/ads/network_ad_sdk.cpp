/*
 * Implements the ad SDK interfaces over plain web requests and draws the ads into named elements
 * of the scene. Load asks the network for a creative, checks the answer, downloads its pictures
 * and hands the finished creative to the banner, interstitial or rewarded object that asked. Those
 * objects then show it through ShowBanner or ShowFullScreen, which share one banner view and one
 * full-screen view. Poll moves things forward: it changes frames, counts down and triggers the
 * reward, so nothing advances unless it is called repeatedly.
 */
#include "qv/game/ads/network_ad_sdk.h"

#include <spdlog/spdlog.h>

#include <cmath>

#include "qv/engine/world.h"
#include "qv/platform/json.h"
#include "qv/protocol/text_units.h"

namespace qv {

namespace {

// A creative's answer is a few addresses and a line of text.
constexpr size_t kMaxAnswerBytes = 16 * 1024;
// A creative with more pictures than this is refused whole, not shortened.
constexpr size_t kMaxFrames = 8;

}  // namespace

// State of the one full-screen ad on screen. It holds its own reference to the creative, so the ad
// object that started it may be destroyed meanwhile. The paid flag limits the reward to one per
// showing.
struct NetworkAdSdk::Showing {
  std::shared_ptr<Creative> creative;
  bool rewarded = false;
  bool paid = false;
  double startedAt = 0;
  std::function<void()> onRewarded, onClosed;
};

namespace {

// A banner that may be shown, hidden or destroyed while its load is still running. visible_ keeps
// the last wish until a creative arrives. The request passed to LoadAd is not used; only the unit
// and format are sent on.
class NetworkBanner : public BannerView {
 public:
  NetworkBanner(NetworkAdSdk& sdk, std::string unit) : sdk_(sdk), unit_(std::move(unit)) {}
  ~NetworkBanner() override { Destroy(); }
  void LoadAd(const AdRequest&) override {
    if (destroyed_)
      return;
    std::weak_ptr<bool> alive = alive_;
    sdk_.Load(unit_, "banner",
              [this, alive](std::shared_ptr<NetworkAdSdk::Creative> c, std::string why) {
                // The order matters: expired() is tested first because destroyed_ is a member and
                // may be read only while the object exists.
                if (alive.expired() || destroyed_)
                  return;
                if (!c) {
                  // A handler may be unset, and calling an empty std::function throws, so each
                  // event is tested before use.
                  if (events.OnAdFailedToLoad)
                    events.OnAdFailedToLoad(why);
                  return;
                }
                creative_ = std::move(c);
                if (visible_)
                  sdk_.ShowBanner(creative_, true);
                if (events.OnAdLoaded)
                  events.OnAdLoaded();
              });
  }
  void Show() override {
    visible_ = true;
    if (creative_ && !destroyed_)
      sdk_.ShowBanner(creative_, true);
  }
  void Hide() override {
    visible_ = false;
    if (creative_ && !destroyed_)
      sdk_.ShowBanner(creative_, false);
  }
  void Destroy() override {
    // Owners call Destroy and the destructor calls it again. The second call must do nothing,
    // because the view is shared and hiding it again could take down a newer banner.
    if (destroyed_)
      return;
    if (creative_)
      sdk_.ShowBanner(creative_, false);
    destroyed_ = true;
    alive_.reset();
  }

 private:
  NetworkAdSdk& sdk_;
  std::string unit_;
  std::shared_ptr<NetworkAdSdk::Creative> creative_;
  bool visible_ = true;  // a new banner shows as soon as it loads, as SDKs do
  bool destroyed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Good for a single showing: after Show, IsLoaded stays false and a new object is needed. A failed
// load reports nothing and just leaves IsLoaded false.
class NetworkInterstitial : public InterstitialAd {
 public:
  NetworkInterstitial(NetworkAdSdk& sdk, std::string unit) : sdk_(sdk), unit_(std::move(unit)) {}
  ~NetworkInterstitial() override { Destroy(); }
  void LoadAd(const AdRequest&) override {
    if (destroyed_)
      return;
    std::weak_ptr<bool> alive = alive_;
    sdk_.Load(unit_, "interstitial",
              [this, alive](std::shared_ptr<NetworkAdSdk::Creative> c, std::string) {
                if (!alive.expired() && !destroyed_)
                  creative_ = std::move(c);
              });
  }
  bool IsLoaded() const override { return creative_ != nullptr && !shown_; }
  void Show() override {
    // When another full-screen ad is up, shown_ stays false, so this one can still be shown later.
    if (!IsLoaded() || sdk_.FullScreenShowing())
      return;
    shown_ = true;
    sdk_.ShowFullScreen(creative_, false, {}, {});
  }
  void Destroy() override {
    destroyed_ = true;
    alive_.reset();
  }

 private:
  NetworkAdSdk& sdk_;
  std::string unit_;
  std::shared_ptr<NetworkAdSdk::Creative> creative_;
  bool shown_ = false;
  bool destroyed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The single rewarded video, reused for one load after another. Show consumes the creative, so a
// new LoadAd is needed before the next showing.
class NetworkRewardedVideo : public RewardBasedVideoAd {
 public:
  explicit NetworkRewardedVideo(NetworkAdSdk& sdk) : sdk_(sdk) {}
  void LoadAd(const AdRequest&, const std::string& unitId) override {
    if (loading_)
      return;  // one load at a time, as the single rewarded object allows
    // Set before calling Load, which can fail immediately and run the callback inside the call.
    // Set afterwards, it would overwrite the callback's reset and block later loads.
    loading_ = true;
    std::weak_ptr<bool> alive = alive_;
    sdk_.Load(unitId, "rewarded",
              [this, alive](std::shared_ptr<NetworkAdSdk::Creative> c, std::string why) {
                if (alive.expired())
                  return;
                // Cleared before the events fire, so a handler may start the next load itself.
                loading_ = false;
                if (!c) {
                  if (events.OnAdFailedToLoad)
                    events.OnAdFailedToLoad(why);
                  return;
                }
                creative_ = std::move(c);
                if (events.OnAdLoaded)
                  events.OnAdLoaded();
              });
  }
  bool IsLoaded() const override { return creative_ != nullptr; }
  void Show() override {
    if (!creative_ || sdk_.FullScreenShowing())
      return;
    // Taken out before any event fires, so IsLoaded is already false for the handlers and the same
    // video cannot be shown twice.
    auto creative = std::move(creative_);
    creative_.reset();
    std::weak_ptr<bool> alive = alive_;
    if (events.OnAdOpening)
      events.OnAdOpening();
    if (events.OnAdStarted)
      events.OnAdStarted();
    sdk_.ShowFullScreen(
        creative, true,
        [this, alive] {
          if (!alive.expired() && events.OnAdRewarded)
            events.OnAdRewarded("coins", 10);
        },
        [this, alive] {
          if (!alive.expired() && events.OnAdClosed)
            events.OnAdClosed();
        });
  }

 private:
  NetworkAdSdk& sdk_;
  std::shared_ptr<NetworkAdSdk::Creative> creative_;
  bool loading_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

NetworkAdSdk::NetworkAdSdk(World& world, AdSettings settings)
    : world_(world), settings_(std::move(settings)) {
  // Created once and returned by reference, so callers may keep a pointer to it for as long as the
  // SDK exists.
  rewarded_ = std::make_unique<NetworkRewardedVideo>(*this);
}

// Defaulted here, where Showing is a complete type, as destroying a unique_ptr to it requires.
NetworkAdSdk::~NetworkAdSdk() = default;

void NetworkAdSdk::Initialize(const std::string& appId) {
  appId_ = appId;
}

std::unique_ptr<BannerView> NetworkAdSdk::CreateBanner(const std::string& unitId) {
  return std::make_unique<NetworkBanner>(*this, unitId);
}

std::unique_ptr<InterstitialAd> NetworkAdSdk::CreateInterstitial(const std::string& unitId) {
  return std::make_unique<NetworkInterstitial>(*this, unitId);
}

RewardBasedVideoAd& NetworkAdSdk::RewardBasedVideo() {
  return *rewarded_;
}

// Read from the preferences on each call, so a language change takes effect without a restart. A
// missing setting counts as 0, which is English.
bool NetworkAdSdk::Arabic() const {
  return world_.services().prefs->GetInt("Language", 0) == 1;
}

Element* NetworkAdSdk::View(const char* name) const {
  return world_.Find(name);
}

// Passes done a complete creative, or null with a reason. It can do so before returning, when no
// app id is set, so callers must have their state ready. If the SDK is destroyed while waiting,
// done is not called.
void NetworkAdSdk::Load(const std::string& unit, const std::string& format,
                        std::function<void(std::shared_ptr<Creative>, std::string)> done) {
  auto* web = world_.services().web.get();
  if (appId_.empty()) {
    done(nullptr, "the ad SDK is not initialised");
    return;
  }
  ++requests_;
  // Kept with the request, because the player may switch language before the answer arrives and
  // the single headline is in the language asked for.
  const std::string asked = Arabic() ? "ar" : "en";
  const std::string url = settings_.networkUrl + "/load?app=" + PercentEncode(appId_) +
                          "&unit=" + PercentEncode(unit) + "&format=" + format + "&lang=" + asked;
  std::weak_ptr<bool> alive = alive_;
  web->Get(url, {}, [this, alive, asked, done = std::move(done)](const WebResponse& r) {
    if (alive.expired())
      return;
    // The size is checked before parsing, so an oversized answer is never parsed.
    if (r.Failed() || r.text.size() > kMaxAnswerBytes) {
      done(nullptr, r.error.empty() ? "the ad network failed" : r.error);
      return;
    }
    const Json body = JsonParse(r.text);
    // A missing or non-boolean "fill" means an unreadable answer, while a plain false is a normal
    // "no fill". The two give different reasons in the caller's log.
    if (!JsonAt(body, "fill").is_boolean()) {
      done(nullptr, "the ad network's answer cannot be read");
      return;
    }
    if (!JsonAt(body, "fill").get<bool>()) {
      done(nullptr, "no fill");
      return;
    }
    const Json& c = JsonAt(body, "creative");
    const Json& images = JsonAt(c, "images");
    if (!images.is_array() || images.empty() || images.size() > kMaxFrames) {
      done(nullptr, "the creative has no pictures");
      return;
    }
    auto creative = std::make_shared<Creative>();
    creative->id = JsonText(JsonAt(c, "id"));
    creative->format = JsonText(JsonAt(c, "format"));
    creative->headline = JsonText(JsonAt(c, "headline"));
    // The one headline is in the language asked for; "headlines" may bring
    // both, so that the text follows the interface language later.
    (asked == "ar" ? creative->headlineAr : creative->headlineEn) = creative->headline;
    // These texts override the single headline. If Arabic was asked for and only one headline
    // came, headlineEn stays empty.
    if (const Json& both = JsonAt(c, "headlines"); both.is_object()) {
      if (JsonAt(both, "en").is_string())
        creative->headlineEn = JsonText(JsonAt(both, "en"));
      if (JsonAt(both, "ar").is_string())
        creative->headlineAr = JsonText(JsonAt(both, "ar"));
    }
    creative->seconds = JsonAt(c, "seconds").is_number() ? JsonAt(c, "seconds").get<double>() : 5;
    // Values outside 0 to 60 fall back to 5 seconds and are not cut to the nearest limit: 90
    // becomes 5, while 60 is kept.
    if (!std::isfinite(creative->seconds) || creative->seconds < 0 || creative->seconds > 60)
      creative->seconds = 5;
    // Sized up front so that each picture lands in its own slot, in whatever order the downloads
    // finish.
    creative->frames.resize(images.size());
    // Every picture must arrive; a creative with one missing is skipped.
    auto left = std::make_shared<size_t>(images.size());
    // Shared by the download callbacks, so after one picture fails the later ones return without
    // reporting again.
    auto failed = std::make_shared<bool>(false);
    auto* web = world_.services().web.get();
    for (size_t i = 0; i < images.size(); ++i) {
      const std::string address = images[i].is_string() ? JsonText(images[i]) : std::string();
      if (address.rfind("http", 0) != 0) {
        done(nullptr, "a creative picture has no address");
        return;
      }
      web->DownloadPicture(address, [alive, creative, i, left, failed, done](const WebResponse& pr,
                                                                             Picture picture) {
        if (alive.expired() || *failed)
          return;
        if (pr.Failed() || !picture) {
          *failed = true;
          done(nullptr, "a creative picture failed to load");
          return;
        }
        creative->frames[i] = std::move(picture);
        // With three pictures the count goes 3, 2, 1, 0, and the arrival that reaches 0 delivers
        // the creative.
        if (--*left == 0)
          done(creative, "");
      });
    }
  });
}

// Sets the text and its direction together. A creative without a headline in the chosen language
// shows an empty line.
void NetworkAdSdk::DrawHeadline(const char* element, const Creative& creative, bool arabic) {
  if (Element* h = world_.Find(element); h && h->text) {
    h->text->value = arabic ? creative.headlineAr : creative.headlineEn;
    h->text->rtl = arabic;
  }
}

void NetworkAdSdk::ShowBanner(const std::shared_ptr<Creative>& creative, bool visible) {
  Element* view = View("AdBannerView");
  if (!view)
    return;
  if (visible && creative && !creative->frames.empty()) {
    SetPicture(world_.Find("AdBannerImage"), creative->frames[0]);
    // Records the language the headline was drawn in, so Poll redraws it only when the setting
    // changes.
    bannerArabic_ = Arabic();
    DrawHeadline("AdBannerHeadline", *creative, bannerArabic_);
    banner_ = creative;
  } else if (creative == banner_) {
    banner_.reset();
  }
  view->SetActive(visible);
}

// Replaces whatever showing_ held, so callers check FullScreenShowing first. Empty callbacks are
// allowed, and the interstitial passes two.
void NetworkAdSdk::ShowFullScreen(std::shared_ptr<Creative> creative, bool rewarded,
                                  std::function<void()> onRewarded,
                                  std::function<void()> onClosed) {
  showing_ = std::make_unique<Showing>();
  showing_->creative = std::move(creative);
  showing_->rewarded = rewarded;
  showing_->startedAt = world_.Time();
  showing_->onRewarded = std::move(onRewarded);
  showing_->onClosed = std::move(onClosed);
  DrawHeadline("AdFullScreenHeadline", *showing_->creative, Arabic());
  if (Element* close = world_.Find("AdCloseButton"); close && close->button) {
    // The button is reused for each ad; without clearing, handlers would pile up from one showing
    // to the next.
    close->button->onClick.clear();
    ActionRef ref;
    ref.call = "AdClose";
    ref.fn = [this](const ActionArgs&) { CloseFullScreen(); };
    close->button->onClick.push_back(std::move(ref));
  }
  if (Element* label = world_.Find("AdSponsorLabel"); label && label->text) {
    label->text->value = Arabic() ? "إعلان" : "Ad";
    label->text->rtl = Arabic();
  }
  // Draws the first frame and the countdown before the view becomes visible, so nothing from the
  // previous ad shows. It needs showing_ to be filled in already.
  Poll();
  if (Element* view = View("AdFullScreenView"))
    view->SetActive(true);
}

void NetworkAdSdk::CloseFullScreen() {
  if (!showing_)
    return;
  // Moved out before onClosed runs, so the handler finds no ad showing and may start another, and
  // a second close does nothing. Closing before the countdown ends forfeits the reward, because
  // Poll no longer sees this ad.
  auto done = std::move(showing_);
  showing_.reset();
  if (Element* view = View("AdFullScreenView"))
    view->SetActive(false);
  if (done->onClosed)
    done->onClosed();
}

void NetworkAdSdk::Poll() {
  // The banner's words follow the interface language while it is up.
  if (banner_ && Arabic() != bannerArabic_) {
    bannerArabic_ = Arabic();
    DrawHeadline("AdBannerHeadline", *banner_, bannerArabic_);
  }
  if (!showing_)
    return;
  const Creative& c = *showing_->creative;
  const double elapsed = world_.Time() - showing_->startedAt;
  // The "video": its frames in turn, four a second.
  const size_t frame = c.frames.empty() ? 0 : static_cast<size_t>(elapsed * 4) % c.frames.size();
  if (!c.frames.empty())
    SetPicture(world_.Find("AdFullScreenImage"), c.frames[frame]);
  // Only rewarded ads count down. For a 5 s ad at 1.3 s, 3.7 s are left and the label shows 4;
  // rounding up means it never shows 0 while time remains.
  const double left = showing_->rewarded ? std::max(0.0, c.seconds - elapsed) : 0;
  if (Element* count = world_.Find("AdCountdown"); count && count->text) {
    count->text->value = left > 0 ? std::to_string(static_cast<int>(std::ceil(left))) : "";
    count->SetActive(left > 0);
  }
  if (showing_->rewarded && !showing_->paid && left <= 0) {
    // Marked as paid before the callback runs, so a Poll made from inside it cannot pay again.
    showing_->paid = true;
    if (showing_->onRewarded)
      showing_->onRewarded();
  }
}

}  // namespace qv
