#pragma once
// The null implementation of every outside facility. A world puts one in
// each slot its program left empty, so that every slot always holds an
// object and no controller asks whether a service is there: a null service
// answers as the outside world would when it is unreachable (requests fail
// with an error on the next poll, the social network is not logged in, the
// relay never becomes ready) and stores keep values for the world's life only.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv/platform/ads.h"
#include "qv/platform/backend.h"
#include "qv/platform/device.h"
#include "qv/platform/key_value_store.h"
#include "qv/platform/push.h"
#include "qv/platform/realtime.h"
#include "qv/platform/social.h"
#include "qv/platform/web.h"

namespace qv {

// Answers queued by a null service and delivered by its Poll, on the main
// thread during the frame, as the real services do; never from inside the
// call that asked.
class NullAnswers {
 public:
  void Later(std::function<void()> answer) { pending_.push_back(std::move(answer)); }
  void Deliver() {
    std::deque<std::function<void()>> now;
    now.swap(pending_);
    for (auto& answer : now)
      answer();
  }

 private:
  std::deque<std::function<void()>> pending_;
};

// The stores keep what is set in memory for the world's life; tests read
// them back (Ints(), Strings(), Entries()) to check what the game stored.
class NullKeyValueStore : public KeyValueStore {
 public:
  int GetInt(const std::string& key, int fallback = 0) const override {
    auto it = ints_.find(key);
    return it == ints_.end() ? fallback : it->second;
  }
  std::string GetString(const std::string& key, const std::string& fallback = "") const override {
    auto it = strings_.find(key);
    return it == strings_.end() ? fallback : it->second;
  }
  bool HasKey(const std::string& key) const override {
    return ints_.count(key) || strings_.count(key);
  }
  // A key holds one kind of value at a time, as on the device.
  void SetInt(const std::string& key, int value) override {
    strings_.erase(key);
    ints_[key] = value;
  }
  void SetString(const std::string& key, const std::string& value) override {
    ints_.erase(key);
    strings_[key] = value;
  }
  void DeleteKey(const std::string& key) override {
    ints_.erase(key);
    strings_.erase(key);
  }
  void DeleteAll() override {
    ints_.clear();
    strings_.clear();
  }
  void Save() override { ++saves_; }  // there is no medium: only counted

  const std::map<std::string, int>& Ints() const { return ints_; }
  const std::map<std::string, std::string>& Strings() const { return strings_; }
  int SaveCount() const { return saves_; }

 private:
  std::map<std::string, int> ints_;
  std::map<std::string, std::string> strings_;
  int saves_ = 0;
};

class NullProtectedStore : public ProtectedStore {
 public:
  std::optional<std::string> Get(const std::string& key) const override {
    auto it = values_.find(key);
    if (it == values_.end())
      return std::nullopt;
    return it->second;
  }
  void Set(const std::string& key, const std::string& value) override { values_[key] = value; }
  void Delete(const std::string& key) override { values_.erase(key); }
  void DeleteAll() override { values_.clear(); }

  const std::map<std::string, std::string>& Entries() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

// Always the low end: a world without a random source is predictable.
class NullRandom : public Random {
 public:
  int Range(int minInclusive, int /*maxExclusive*/) override { return minInclusive; }
  double Value() override { return 0; }
};

class NullDevice : public Device {
 public:
  std::string AppVersion() const override { return ""; }
  std::string Language() const override { return "Unknown"; }
  int ScreenWidth() const override { return 0; }
  int ScreenHeight() const override { return 0; }
  void OpenUrl(const std::string&) override {}
  void Quit() override {}
};

class NullWebRequests : public WebRequests {
 public:
  void Get(const std::string& url, const WebHeaders&, WebCallback cb) override { Fail(url, cb); }
  void Post(const std::string& url, const WebHeaders&, const std::string&,
            WebCallback cb) override {
    Fail(url, cb);
  }
  void DownloadPicture(const std::string& url, PictureCallback cb) override {
    answers_.Later([cb = std::move(cb), r = Failure(url)] {
      if (cb)
        cb(r, Picture{});
    });
  }
  SyncWebResult GetSync(const std::string&, double, size_t) override { return {}; }
  // Never answered.
  std::shared_ptr<const bool> Ping(const std::string&) override {
    return std::make_shared<const bool>(false);
  }
  void Poll() override { answers_.Deliver(); }

 private:
  static WebResponse Failure(const std::string& url) {
    WebResponse r;
    r.isNetworkError = true;
    r.error = "no web requests in this world: " + url;
    return r;
  }
  void Fail(const std::string& url, WebCallback& cb) {
    answers_.Later([cb = std::move(cb), r = Failure(url)] {
      if (cb)
        cb(r);
    });
  }
  NullAnswers answers_;
};

class NullBackend : public BackendService {
 public:
  void Request(const std::string& op, nlohmann::json, BackendCallback cb) override {
    answers_.Later([cb = std::move(cb), op] {
      BackendResponse r;
      r.hasErrors = true;
      r.errors = {{"error", "no backend in this world"}, {"op", op}};
      if (cb)
        cb(r);
    });
  }
  void disconnect() override {}
  bool IsAvailable() const override { return false; }
  void Poll() override { answers_.Deliver(); }

 private:
  NullAnswers answers_;
};

class NullSocialSdk : public SocialSdk {
 public:
  void Init(InitCallback onInitComplete) override {
    initialized_ = true;
    answers_.Later([cb = std::move(onInitComplete)] {
      if (cb)
        cb();
    });
  }
  // Initialised once asked, so that a login goes on to fail instead of
  // initialising again.
  bool IsInitialized() const override { return initialized_; }
  void ActivateApp() override {}
  void LogInWithReadPermissions(const std::vector<std::string>&, LoginCallback cb) override {
    answers_.Later([cb = std::move(cb)] {
      if (cb)
        cb(SocialLoginResult{false, "no social network in this world"});
    });
  }
  bool IsLoggedIn() const override { return false; }
  std::optional<SocialAccessToken> CurrentAccessToken() const override { return std::nullopt; }
  void GraphGet(const std::string&, GraphCallback cb) override {
    answers_.Later([cb = std::move(cb)] {
      SocialGraphResult r;
      r.error = "no social network in this world";
      if (cb)
        cb(r);
    });
  }
  void AppRequest(const std::string&, const std::string&, AppRequestCallback cb) override {
    answers_.Later([cb = std::move(cb)] {
      SocialAppRequestResult r;
      r.error = "no social network in this world";
      if (cb)
        cb(r);
    });
  }
  void LogOut() override {}
  void Poll() override { answers_.Deliver(); }

 private:
  bool initialized_ = false;
  NullAnswers answers_;
};

// A relay that is never reached: connecting leads nowhere and nothing is
// received, as with a relay behind a dead network; the session's own
// timeouts take over.
class NullRealtimeSession : public RealtimeSession {
 public:
  void configure(const std::string&, int, const std::string&, PeerHandler, PeerHandler,
                 ReadyHandler, PacketHandler) override {}
  void connect() override {}
  void disconnect() override {}
  void sendData(int32_t, DeliveryIntent, const PacketData&, const std::vector<int>&) override {}
  void Poll() override {}
};

// A push service that never hands out a token nor delivers a message.
class NullPushMessaging : public PushMessaging {
 public:
  void Start() override {}
};

// An ad network that never fills: nothing loads and no event fires.
class NullBannerView : public BannerView {
 public:
  void LoadAd(const AdRequest&) override {}
  void Show() override {}
  void Hide() override {}
  void Destroy() override {}
};

class NullInterstitialAd : public InterstitialAd {
 public:
  void LoadAd(const AdRequest&) override {}
  bool IsLoaded() const override { return false; }
  void Show() override {}
  void Destroy() override {}
};

class NullRewardBasedVideoAd : public RewardBasedVideoAd {
 public:
  void LoadAd(const AdRequest&, const std::string&) override {}
  bool IsLoaded() const override { return false; }
  void Show() override {}
};

class NullAdSdk : public AdSdk {
 public:
  void Initialize(const std::string&) override {}
  void SetPauseWhileAd(bool) override {}
  std::unique_ptr<BannerView> CreateBanner(const std::string&) override {
    return std::make_unique<NullBannerView>();
  }
  std::unique_ptr<InterstitialAd> CreateInterstitial(const std::string&) override {
    return std::make_unique<NullInterstitialAd>();
  }
  // One for the process, never destroyed with the SDK: a program may put the
  // real ad network in the slot after a controller took this object, which
  // then never fires the events left on it.
  RewardBasedVideoAd& RewardBasedVideo() override {
    static NullRewardBasedVideoAd video;
    return video;
  }
};

inline RealtimeFactory NullRealtimeFactory() {
  return [] { return std::make_unique<NullRealtimeSession>(); };
}

}  // namespace qv
