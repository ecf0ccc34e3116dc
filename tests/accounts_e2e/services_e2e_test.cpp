// Signed-in guests against the real server's word service and development
// ad network: tips in the match language, the credits scrolling, rewarded
// videos paying and saving coins, an ad network with nothing to show, and a
// word the players' uploads taught the bots coming back in their answers.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "e2e/server_process.h"
#include "qv/bot/bot_runner.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/account/social_login_manager.h"
#include "qv/game/ads/ads_controller.h"
#include "qv/game/ads/network_ad_sdk.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/game/shell/scrolling_text_manager.h"
#include "qv/game/words/add_hint.h"
#include "qv/game/words/api_manager.h"
#include "qv/headless/headless_client.h"
#include "qv/platform/json.h"
#include "qv/platform/web.h"
#include "qv/server/storage/storage.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool StepUntil(HeadlessClient& c, const std::function<bool()>& pred,
               std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto last = std::chrono::steady_clock::now();
  while (!pred()) {
    auto now = std::chrono::steady_clock::now();
    if (now > deadline)
      return false;
    c.Step(std::chrono::duration<double>(now - last).count());
    last = now;
    ::usleep(1000);
  }
  return true;
}

// A server with the given ad network settings and a guest signed in to it.
struct Session {
  explicit Session(const std::string& name, std::vector<std::string> adArgs, double timeScale = 1) {
    dir = fs::temp_directory_path() / ("qv-services-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    std::vector<std::string> args = test::ServerArgs(dir / "data");
    args.insert(args.end(), adArgs.begin(), adArgs.end());
    server = std::make_unique<test::ServerProcess>(QV_SERVER_BINARY, args, 30s);
    if (!server->ready())
      return;
    client = SignIn("profile", timeScale);
    signedIn = client != nullptr;
  }
  // Another device (a new guest account) signed in to the same server; null
  // when it did not get to the home screen.
  std::unique_ptr<HeadlessClient> SignIn(const std::string& profile, double timeScale = 1) {
    HeadlessClientOptions o;
    o.profileDir = dir / profile;
    o.timeScale = timeScale;
    o.settings = bot::SettingsForEndpoints(GameSettings{}, server->lines(),
                                           (dir / "data" / "words_cert.pem").string());
    auto c = std::make_unique<HeadlessClient>(o);
    if (!c->ok())
      return nullptr;
    StepUntil(*c, [&] {
      Element* b = c->world().FindByName("GuestLoginButton");
      return b && b->ActiveInHierarchy();
    });
    c->world().Press("GuestLoginButton");
    const bool in = StepUntil(*c, [&] {
      auto* slm = c->world().Get<SocialLoginManager>();
      auto* pm = c->world().Get<ProfileManager>();
      return c->world().CurrentScene() == "MainScene" && slm && pm && !slm->PlayerUserId.empty() &&
             pm->playerStats->playerID == slm->PlayerUserId;
    });
    return in ? std::move(c) : nullptr;
  }
  ~Session() {
    client.reset();
    server.reset();
    fs::remove_all(dir);
  }
  World& world() { return client->world(); }
  fs::path dir;
  std::unique_ptr<test::ServerProcess> server;
  std::unique_ptr<HeadlessClient> client;
  bool signedIn = false;
};

TEST(ServicesE2E, TipsInTheMatchLanguageCreditsScrollAndTwoVideosPayTwentyCoins) {
  Session s("videos", {"--ads-delay-seconds", "0.05", "--ads-video-seconds", "2"}, 4);
  ASSERT_TRUE(s.signedIn);
  World& w = s.world();
  auto* hints = w.Get<AddHint>();
  auto* glc = w.Get<GamePlayLanguageController>();
  ASSERT_TRUE(hints && glc);
  glc->ChangeToEnglish();
  ASSERT_TRUE(StepUntil(*s.client, [&] { return !hints->tip->GetText().empty(); }));
  EXPECT_EQ(hints->id.substr(0, 3), "en-") << hints->tip->GetText();
  glc->ChangeToArabic();
  ASSERT_TRUE(StepUntil(*s.client, [&] { return !hints->RTLTip->GetText().empty(); }));
  EXPECT_EQ(hints->id.substr(0, 3), "ar-") << hints->RTLTip->GetText();

  // The credits come from the server and scroll while they are open.
  auto* credits = w.Get<ScrollingTextManager>();
  ASSERT_TRUE(StepUntil(*s.client, [&] { return credits->StatusOfCreditsUpdate(); }));
  EXPECT_NE(credits->SourceText.find("Quorvela"), std::string::npos) << credits->SourceText;
  w.Find("MenuScreen")->SetActive(true);
  w.Find("CreditsPanel")->SetActive(true);
  const float top = credits->CreditsTextComponent->rect.y;
  ASSERT_TRUE(
      StepUntil(*s.client, [&] { return credits->CreditsTextComponent->rect.y < top - 50; }));
  w.Find("MenuScreen")->SetActive(false);

  // Two videos watched to the end: 20 coins, saved on the server each time.
  auto* pm = w.Get<ProfileManager>();
  auto* ads = w.Get<AdsController>();
  ASSERT_TRUE(pm && ads);
  const int coins = pm->playerStats->playerCoins;
  for (int watched = 1; watched <= 2; ++watched) {
    ASSERT_TRUE(StepUntil(*s.client, [&] { return ads->rewardBasedVideo->IsLoaded(); }));
    ads->ShowRewardBasedVideo();
    ASSERT_TRUE(w.Find("AdFullScreenView")->ActiveSelf());
    ASSERT_TRUE(
        StepUntil(*s.client, [&] { return pm->playerStats->playerCoins == coins + 10 * watched; }));
    ASSERT_TRUE(w.Press("AdCloseButton"));
    // What the server holds now.
    pm->playerStats->playerCoins = -1;
    pm->LoadPlayerStats();
    ASSERT_TRUE(
        StepUntil(*s.client, [&] { return pm->playerStats->playerCoins == coins + 10 * watched; }))
        << "the server has " << pm->playerStats->playerCoins;
  }
  // The banner shows once loaded.
  EXPECT_TRUE(StepUntil(*s.client, [&] { return w.Find("AdBannerView")->ActiveSelf(); }));
}

TEST(ServicesE2E, WithNothingToShowTheBannerStaysHiddenAndRequestsStayFew) {
  Session s("nofill", {"--ads-fill-rate", "0", "--ads-delay-seconds", "0.05"}, 6);
  ASSERT_TRUE(s.signedIn);
  World& w = s.world();
  auto* sdk = static_cast<NetworkAdSdk*>(w.services().ads.get());
  // Sixty seconds of game time.
  const double until = w.Time() + 60;
  bool bannerShown = false;
  StepUntil(
      *s.client,
      [&] {
        bannerShown = bannerShown || w.Find("AdBannerView")->ActiveSelf();
        return w.Time() >= until;
      },
      30s);
  EXPECT_GE(w.Time(), until);
  EXPECT_FALSE(bannerShown);
  // Banner and video each try at 0, 2, 6, 14, 30 s, and the interstitial
  // once: a few requests, not one a frame.
  EXPECT_LE(sdk->RequestsSent(), 14) << sdk->RequestsSent();
  EXPECT_GE(sdk->RequestsSent(), 3);
  w.Find("HomeScreen")->SetActive(true);
  ASSERT_TRUE(w.Press("WatchVideoButton"));
  EXPECT_TRUE(w.Find("AdsNotification")->ActiveSelf());
}

// What the bots would answer for a letter, asked of the word service over
// HTTPS through the device's own web client, as the bots' words are fetched
// in a round: the Animal answer, "nullWord" for none, empty on a failure.
std::string BotAnimal(HeadlessClient& c, const std::string& letter) {
  auto answer = std::make_shared<std::optional<WebResponse>>();
  c.world().services().web->Get(c.world().services().settings.WordServiceBase() +
                                    "/v1/npat/main?word=" + letter + "&round=A&language=0",
                                {}, [answer](const WebResponse& r) { *answer = r; });
  if (!StepUntil(c, [&] { return answer->has_value(); }) || (*answer)->Failed())
    return "";
  const Json body = Json::parse((*answer)->text, nullptr, false);
  return body.is_object() && body.contains("data") ? body["data"].value("animalName", "") : "";
}

TEST(ServicesE2E, AWordEnoughAccountsVotedTrueIsServedToBotsUntilAnOperatorRemovesIt) {
  // An index with no words at all, so that the bots' only Animal for "Z" is
  // one the players taught them, and a bot always has a word in round A.
  const fs::path index =
      fs::temp_directory_path() / ("qv-empty-index-" + std::to_string(::getpid()));
  std::ofstream(index) << "quorvela-word-index\t1\n";
  Session s("learned", {"--words-index-file", index.string(), "--words-bot-chance-a", "1",
                        "--uploads-min-accounts", "3", "--uploads-min-true-votes", "6",
                        "--uploads-true-to-false", "4", "--uploads-learned-reload-seconds", "0.2"});
  ASSERT_TRUE(s.signedIn);
  std::vector<std::unique_ptr<HeadlessClient>> devices;
  devices.push_back(std::move(s.client));
  for (const char* profile : {"second", "third"}) {
    devices.push_back(s.SignIn(profile));
    ASSERT_TRUE(devices.back()) << profile;
  }
  auto storage = server::OpenStorage("sqlite:" + (s.dir / "data" / "quorvela.db").string());
  auto stored = [&] { return storage->ListWordUploads(100).size(); };

  // Each account's device uploads its answer with the votes it got, the
  // way a round's end does, each spelled its own way; the word is served
  // once the third account is in.
  const char* spellings[] = {"zorbat", "Zorbat", " ZORBAT"};
  for (size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(BotAnimal(*devices[i], "Z"), "nullWord") << "learned after " << i << " accounts";
    auto* api = devices[i]->world().Get<APIManager>();
    ASSERT_TRUE(api);
    api->UploadWords("Animal", WordsData{spellings[i], "Z", 3, 0, "English"});
    ASSERT_TRUE(StepUntil(*devices[i], [&] { return stored() == i + 1; })) << stored();
  }
  // Learned just after the third upload is stored.
  ASSERT_TRUE(StepUntil(*devices[0], [&] { return BotAnimal(*devices[0], "Z") == "Zorbat"; }));
  EXPECT_EQ(BotAnimal(*devices[1], "Z"), "Zorbat");

  // The operator's command lists it and takes it away; the running server
  // stops serving it.
  const std::string data = (s.dir / "data").string();
  auto listed =
      test::RunProgram(QV_SERVER_BINARY, {"learned-words", "list", "--data-dir", data}, 30s);
  EXPECT_EQ(listed.exitStatus, 0);
  EXPECT_NE(listed.output.find("\n0\tAnimal\tZ\tZorbat\n"), std::string::npos) << listed.output;
  EXPECT_EQ(storage->ListLearnedWords().size(), 1u);
  auto removed = test::RunProgram(
      QV_SERVER_BINARY,
      {"learned-words", "remove", "0", "Animal", "Z", "ZORBAT", "--data-dir", data}, 30s);
  EXPECT_EQ(removed.exitStatus, 0) << removed.output;
  EXPECT_TRUE(StepUntil(*devices[0], [&] { return BotAnimal(*devices[0], "Z") == "nullWord"; }));
  std::error_code ec;
  fs::remove(index, ec);
}

}  // namespace
}  // namespace qv
