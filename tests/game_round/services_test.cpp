// The game's own services on one device: the word upload, the waiting
// screen's tips, the credits, the sound switches, wide screens and ads.

#include <gtest/gtest.h>

#include <algorithm>

#include "qv/game/ads/ads_controller.h"
#include "qv/game/ads/network_ad_sdk.h"
#include "qv/game/shell/audio_manager.h"
#include "qv/game/shell/canvas_screen_auto_fix.h"
#include "qv/game/shell/scrolling_text_manager.h"
#include "qv/game/shell/ui_manager.h"
#include "qv/game/words/add_hint.h"
#include "qv/game/words/api_manager.h"
#include "round_world.h"

namespace qv {
namespace {

using test::FakeWeb;

// Runs one device's services against a fake web, backend and ad SDK. Stepping the world lets a
// request go out, the test answers it by a part of its address, and a further step lets the answer
// take effect. Waits and retries run on the world's clock, so minutes pass in one Advance call.
// The fakes belong to the world and are reached through plain pointers, which are good only as
// long as the device lives. Their request logs keep growing, so several tests take a count first
// and compare with it.
size_t CountUrl(const FakeWeb& web, const std::string& part) {
  const auto& r = web.Requests();
  return static_cast<size_t>(std::count_if(r.begin(), r.end(), [&](const FakeWeb::Request& q) {
    return q.url.find(part) != std::string::npos;
  }));
}

// The coins of every statistics save sent to the backend.
std::vector<int> SavedCoins(const test::FakeBackend& backend) {
  std::vector<int> out;
  // Other logged events are passed over; one without an event key reads as the empty string and is
  // skipped too.
  for (const auto& a : backend.ArgsOf("logEvent"))
    if (a.value("eventKey", "") == "savePlayerStats")
      out.push_back(a["attributes"]["coins"].get<int>());
  return out;
}

// Returns copies of the uploads alone, so the requests a device makes at its start, such as the
// one for a tip, do not disturb the counts.
std::vector<FakeWeb::Request> Posts(const FakeWeb& web) {
  std::vector<FakeWeb::Request> out;
  for (const auto& r : web.Requests())
    if (r.kind == FakeWeb::Kind::Post)
      out.push_back(r);
  return out;
}

// A device in a round whose first seat has the letter.
struct UploadDevice {
  // The hub must be declared before the device, because members are built in this order and the
  // device joins the hub in its initializer.
  test::FakeRelayHub hub;
  test::RoundDevice dev{hub, 1};
  explicit UploadDevice(const char* language = "English", const char* letter = "L") {
    if (std::string(language) == "Arabic")
      dev.glc->ChangeToArabic();
    // The label must match the record added below it, and the letter goes to index 0, which is
    // seat 1, the device's own peer.
    dev.cm->Round = std::string("A");
    dev.gm->RoundsData.push_back(std::make_shared<Round>(std::string("A")));
    dev.gm->RoundsData.back()->PlayersData[0]->Alphabet = std::string(letter);
  }
};

TEST(WordUpload, SendsTheRecordInOrderToTheCategorysAddress) {
  struct Case {
    const char* language;
    const char* letter;
    const char* answer;
    const char* category;
    const char* path;
    const char* body;
  };
  // The bodies are compared as text, so the order of the fields counts as well as their values.
  // Arabic travels under the name "Arabian".
  const Case cases[] = {
      {"English", "L", "Lion", "Animal", "/v1/npat/upload/animal",
       R"({"name":"Lion","word":"L","upVote":3,"downVote":1,"language":"English","createdBy":"Game"})"},
      {"Arabic", "أ", "أسد", "Animal", "/v1/npat/upload/animal",
       R"({"name":"أسد","word":"أ","upVote":3,"downVote":1,"language":"Arabian","createdBy":"Game"})"},
      {"English", "L", "Lima", "Country", "/v1/npat/upload/country",
       R"({"name":"Lima","word":"L","upVote":3,"downVote":1,"language":"English","createdBy":"Game"})"},
  };
  for (const auto& c : cases) {
    // A fresh device for each case keeps the upload of the case before out of the count.
    UploadDevice d(c.language, c.letter);
    d.dev.gm->Upload_Word_Functionality(c.answer, 3, 1, c.category);
    d.dev.world->Step();
    auto posts = Posts(*d.dev.web);
    ASSERT_EQ(posts.size(), 1u) << c.answer;
    EXPECT_EQ(posts[0].url, "https://127.0.0.1:4013" + std::string(c.path));
    EXPECT_EQ(posts[0].body, c.body);
    EXPECT_EQ(posts[0].headers.at("Content-Type"), "application/json");
  }
  // Nothing goes out for an empty answer, an unknown category or a player
  // who has left.
  UploadDevice d;
  d.dev.gm->Upload_Word_Functionality("", 3, 1, "Animal");
  d.dev.gm->Upload_Word_Functionality("Lion", 3, 1, "Planet");
  // Set only after the first two calls, so that those are refused for their own reasons and not
  // because the player has left.
  d.dev.gm->playerDisconnectCalled = true;
  d.dev.gm->Upload_Word_Functionality("Lion", 3, 1, "Animal");
  d.dev.world->Step();
  EXPECT_TRUE(Posts(*d.dev.web).empty());
}

TEST(WordUpload, AFailedUploadWaitsLongerEachTimeAndGivesUp) {
  UploadDevice d;
  auto& web = *d.dev.web;
  d.dev.gm->Upload_Word_Functionality("Lawyer", 2, 0, "Human");
  // Both uploads are on their way before either is answered. The failed one is the older, so a
  // repeat built from the latest upload would wrongly go to the plant address.
  d.dev.world->Step();
  d.dev.gm->Upload_Word_Functionality("Lily", 1, 1, "Plant");
  d.dev.world->Step();
  ASSERT_TRUE(web.Answer("/human", FakeWeb::NetworkError()));
  ASSERT_TRUE(web.Answer("/plant", FakeWeb::Ok("{}")));
  d.dev.world->Step();
  // The repeat goes to the Human address, and not at once.
  EXPECT_EQ(CountUrl(web, "/human"), 1u);
  // The first wait is 2 seconds: after 1.9 there is still one request, and after 2.1 the second
  // has gone out.
  d.dev.world->Advance(1.9);
  EXPECT_EQ(CountUrl(web, "/human"), 1u);
  d.dev.world->Advance(0.2);
  EXPECT_EQ(CountUrl(web, "/human"), 2u);
  auto* api = d.dev.world->Get<APIManager>();
  // Every try fails: the waits double up to the cap, then the upload stops.
  web.AutoAnswer("/human", FakeWeb::Ok("down", 503));
  // The second request is already waiting and gets its answer here; the automatic answer takes
  // care of the later ones.
  ASSERT_TRUE(web.Answer("/human", FakeWeb::Ok("down", 503)));
  d.dev.world->Advance(600);
  const auto& s = d.dev.world->services().settings;
  // The limit counts the first try too, so the requests in the log equal it exactly, even after
  // ten minutes.
  EXPECT_EQ(CountUrl(web, "/human"), static_cast<size_t>(s.uploadMaxAttempts));
  EXPECT_EQ(api->uploadsAbandoned, 1);
  // The wait is 2 to the power of the try: 2 seconds for the first and 8 for the third. The
  // twentieth would be over a million, so the setting caps it.
  EXPECT_DOUBLE_EQ(api->RetryDelay(1), 2);
  EXPECT_DOUBLE_EQ(api->RetryDelay(3), 8);
  EXPECT_DOUBLE_EQ(api->RetryDelay(20), s.uploadMaxRetrySeconds);
  // A refusal is not repeated.
  d.dev.gm->Upload_Word_Functionality("Lamp", 1, 0, "Thing");
  d.dev.world->Step();
  // Status 400 means the server has turned the word down, so sending it again would not help; 503
  // above is a passing failure and is repeated.
  ASSERT_TRUE(web.Answer("/thing", FakeWeb::Ok(R"({"error":{}})", 400)));
  d.dev.world->Advance(120);
  EXPECT_EQ(CountUrl(web, "/thing"), 1u);
}

// --- tips -------------------------------------------------------------------

std::string Tip(const std::string& id, const std::string& text) {
  // Puts the two texts straight into the JSON without escaping, so neither may hold a quote or a
  // backslash.
  return R"({"data":[{"_id":")" + id + R"(","name":")" + text + R"("}]})";
}

TEST(Hints, ARecordedTipIsSkippedUntilTwelveAreRecorded) {
  test::FakeRelayHub hub;
  test::RoundDevice dev{hub, 1};
  auto* hints = dev.world->Get<AddHint>();
  auto& web = *dev.web;
  dev.world->Step();
  // Choosing English in the fixture already asked once.
  ASSERT_TRUE(web.Answer("/v1/npat/hints/get?language=0", FakeWeb::Ok(Tip("en-00", "First"))));
  dev.world->Step();
  EXPECT_EQ(hints->tip->GetText(), "First");

  // The tip shown so far is not in this list, and with only three recorded the skipping applies.
  hints->tips = {"en-01", "en-02", "en-03"};
  const size_t before = CountUrl(web, "hints/get");
  hints->StartGetText();
  dev.world->Step();
  ASSERT_TRUE(web.Answer("hints/get", FakeWeb::Ok(Tip("en-02", "Seen"))));
  // Long enough for the skipped tip to lead to another request without any call from the test.
  dev.world->Advance(1);
  // One request comes from the call above and one from the skip. The text on screen stays until an
  // unrecorded tip arrives.
  EXPECT_EQ(CountUrl(web, "hints/get"), before + 2) << "a recorded tip asks again";
  EXPECT_EQ(hints->tip->GetText(), "First");
  ASSERT_TRUE(web.Answer("hints/get", FakeWeb::Ok(Tip("en-04", "New"))));
  dev.world->Step();
  EXPECT_EQ(hints->tip->GetText(), "New");
  // Records the tip on screen: its id goes to the end of the list.
  hints->AddTip();
  EXPECT_EQ(hints->tips.back(), "en-04");

  // With twelve recorded, a recorded tip is shown.
  hints->tips.clear();
  // Fills in "en-10" to "en-21", so the "en-15" answered below is a recorded one.
  for (int i = 0; i < 12; ++i)
    hints->tips.push_back("en-" + std::to_string(10 + i));
  hints->StartGetText();
  dev.world->Step();
  ASSERT_TRUE(web.Answer("hints/get", FakeWeb::Ok(Tip("en-15", "Again"))));
  dev.world->Step();
  EXPECT_EQ(hints->tip->GetText(), "Again");
}

TEST(Hints, TheSkipLoopIsBoundedAndBadAnswersChangeNothing) {
  test::FakeRelayHub hub;
  test::RoundDevice dev{hub, 1};
  auto* hints = dev.world->Get<AddHint>();
  auto& web = *dev.web;
  hints->tip->SetText("Kept");
  web.AutoAnswer("hints/get", FakeWeb::Ok(Tip("en-01", "Seen")));
  // Answers the requests left from the device's start, so that they cannot add to the count taken
  // below.
  while (web.AnswerNext(FakeWeb::Ok(Tip("en-01", "Seen")))) {
  }
  dev.world->Step();
  hints->tips = {"en-01"};
  const size_t before = CountUrl(web, "hints/get");
  hints->StartGetText();
  dev.world->Advance(30);
  // One first request and then one for each allowed skip. Without the bound, a server that keeps
  // sending the same recorded tip would be asked forever.
  EXPECT_EQ(CountUrl(web, "hints/get") - before, static_cast<size_t>(AddHint::kMaxSkips + 1));
  EXPECT_EQ(hints->tip->GetText(), "Seen") << "after the last skip the tip is shown";

  // An empty list, text that is no JSON, a record without its name and an object in place of the
  // list: each must leave the old tip standing.
  for (const char* bad : {R"({"data":[]})", "not json", R"({"data":[{"_id":"x"}]})",
                          R"({"data":{"name":"n","_id":"x"}})"}) {
    test::FakeRelayHub hub2;
    test::RoundDevice d2{hub2, 1};
    auto* h2 = d2.world->Get<AddHint>();
    // The request from the device's start is still open, so the text set here is what a bad answer
    // could spoil.
    h2->tip->SetText("Kept");
    ASSERT_TRUE(d2.web->Answer("hints/get", FakeWeb::Ok(bad)));
    d2.world->Step();
    EXPECT_EQ(h2->tip->GetText(), "Kept") << bad;
  }
  // An Arabic match shows its tip in the right-to-left label only.
  test::FakeRelayHub hub3;
  test::RoundDevice d3{hub3, 1};
  auto* h3 = d3.world->Get<AddHint>();
  // Clears away the requests made in English, so that the one answered below comes from the switch
  // to Arabic.
  while (d3.web->AnswerNext(FakeWeb::Ok("{}"))) {
  }
  h3->tip->SetText("English tip");
  d3.glc->ChangeToArabic();
  d3.world->Step();
  ASSERT_TRUE(d3.web->Answer("hints/get?language=1", FakeWeb::Ok(Tip("ar-01", "نصيحة"))));
  d3.world->Step();
  EXPECT_EQ(h3->RTLTip->GetText(), "نصيحة");
  EXPECT_EQ(h3->tip->GetText(), "English tip");
}

// --- credits ----------------------------------------------------------------

TEST(Credits, ScrollEndlesslyAndSayWhenTheServerIsDown) {
  struct Case {
    WebResponse answer;
    std::string shown;  // empty: the text stays as it was
  };
  // A failed connection and a 503 both show the server message. An answer with status 200 but no
  // usable credit leaves the text empty instead, as the server did reply.
  const Case cases[] = {
      {FakeWeb::Ok(R"({"data":{"credit":"Made by us"}})"), "\nMade by us\n\n"},
      {FakeWeb::NetworkError(), ScrollingTextManager::kServerDown},
      {FakeWeb::Ok("busy", 503), ScrollingTextManager::kServerDown},
      {FakeWeb::Ok("<html>"), ""},
      {FakeWeb::Ok(R"({"data":{}})"), ""},
  };
  for (const auto& c : cases) {
    test::FakeRelayHub hub;
    test::RoundDevice dev{hub, 1};
    auto* credits = dev.world->Get<ScrollingTextManager>();
    ASSERT_NE(credits, nullptr);
    ASSERT_TRUE(dev.web->Answer("/v1/npat/credits", c.answer));
    dev.world->Step();
    Element* text = credits->CreditsTextComponent;
    EXPECT_EQ(text->GetText(), c.shown);
    // The text has a second copy for the scrolling, and both must hold the same words.
    EXPECT_EQ(credits->m_CloneTextObject->GetText(), c.shown);
    if (c.shown.empty())
      continue;
    // The panel is watched with the menu screen switched on as well, the way a player would see
    // it.
    dev.world->Find("MenuScreen")->SetActive(true);
    Element* panel = dev.world->Find("CreditsPanel");
    panel->SetActive(true);
    const float start = text->rect.y;
    dev.world->Advance(1);
    EXPECT_LT(text->rect.y, start) << "the text moves up";
    // The position falls by at most one text height before it wraps; the extra 1 is slack for the
    // frame on which it does.
    EXPECT_GT(text->rect.y, start - credits->PreferredHeight() - 1) << "and wraps at its height";
    // Reopening starts from the top again.
    panel->SetActive(false);
    dev.world->Step();
    text->rect.y = start;
    panel->SetActive(true);
    dev.world->Step();
    // The step after reopening has already moved the text a little, hence the allowance of 4.
    EXPECT_NEAR(text->rect.y, start, 4);
  }
}

// --- sound switches ---------------------------------------------------------

// The login scene (whose audio manager and social login live on), then the
// main scene.
struct AudioDevice {
  // Builds its own world instead of using RoundDevice, because the login scene has to be loaded
  // before the main one.
  explicit AudioDevice(int musicToggle, int soundToggle, std::unique_ptr<AdSdk> ads = nullptr) {
    WorldServices s;
    auto p = std::make_unique<test::MemoryKeyValueStore>();
    prefs = p.get();
    // The switches are stored before the world exists, so the audio manager finds them when its
    // scene loads.
    prefs->SetInt("MusicToggle", musicToggle);
    prefs->SetInt("SoundToggle", soundToggle);
    s.prefs = std::move(p);
    s.device = std::make_unique<test::FakeDevice>();
    s.random = std::make_unique<test::FixedRandom>();
    auto w = std::make_unique<FakeWeb>();
    web = w.get();
    s.web = std::move(w);
    auto b = std::make_unique<test::FakeBackend>();
    backend = b.get();
    s.backend = std::move(b);
    s.ads = std::move(ads);
    world = std::make_unique<World>(std::move(s));
    RegisterGameControllers(world->registry());
    world->SetSceneDirectory(QV_SCENE_DIR);
    // This order matters: the audio manager comes from this scene and must survive the change to
    // the next one.
    EXPECT_TRUE(world->LoadScene("SocialLoginScene").ok);
    world->Step();
    EXPECT_TRUE(world->LoadScene("MainScene").ok);
    world->Step();
    audio = world->Get<AudioManager>();
    ui = world->Get<UIManager>();
  }
  std::unique_ptr<World> world;
  test::MemoryKeyValueStore* prefs = nullptr;
  FakeWeb* web = nullptr;
  test::FakeBackend* backend = nullptr;
  AudioManager* audio = nullptr;
  UIManager* ui = nullptr;
};

TEST(Audio, StoredSwitchesMuteAtStartAndTheButtonsStoreThem) {
  {
    AudioDevice d(1, 0);
    ASSERT_NE(d.audio, nullptr) << "the audio manager outlives the login scene";
    // A stored 1 means muted and 0 means on. This device starts with music off and sounds on, the
    // second one the other way round, so a mix-up of the two switches would show.
    EXPECT_TRUE(d.audio->BackgroundMusic->audio->muted);
    EXPECT_EQ(d.ui->MusicOnButton->image->picture->asset, "assets/sound_off.png");
    EXPECT_EQ(d.ui->MusicOffButton->image->picture->asset, "assets/sound_on.png");
    EXPECT_FALSE(d.audio->Click->audio->muted);
    // Only 0 and 1 mean anything.
    d.audio->ToggleBackgroundMusic(2);
    // The call with 2 changes neither the stored value nor the player.
    EXPECT_EQ(d.prefs->GetInt("MusicToggle", -1), 1);
    EXPECT_TRUE(d.audio->BackgroundMusic->audio->muted);
    d.world->Find("MenuScreen")->SetActive(true);
    // Pressing a button needs its screen to be active, which is why the menu was opened first.
    ASSERT_TRUE(d.world->Press("MusicOnButton"));
    EXPECT_FALSE(d.audio->BackgroundMusic->audio->muted);
    EXPECT_EQ(d.prefs->GetInt("MusicToggle", -1), 0);
    ASSERT_TRUE(d.world->Press("SoundOffButton"));
    // One sound switch governs all three effect players, while the music has its own.
    for (Element* e : {d.audio->Click, d.audio->Error, d.audio->Wheel})
      EXPECT_TRUE(e->audio->muted) << e->name;
    EXPECT_EQ(d.prefs->GetInt("SoundToggle", -1), 1);
    EXPECT_EQ(d.ui->SoundOnButton->image->picture->asset, "assets/sound_off.png");
  }
  {
    AudioDevice d(0, 1);
    EXPECT_FALSE(d.audio->BackgroundMusic->audio->muted);
    EXPECT_TRUE(d.audio->Wheel->audio->muted);
    EXPECT_EQ(d.audio->BackgroundMusic->audio->clip, d.audio->GameMenuAudioClip);
    // A muted effect does not play; the error sound plays once it is on.
    const int before = d.audio->Error->audio->playCount;
    d.audio->Errorsound();
    EXPECT_EQ(d.audio->Error->audio->playCount, before);
    d.world->Find("MenuScreen")->SetActive(true);
    ASSERT_TRUE(d.world->Press("SoundOnButton"));
    d.audio->Errorsound();
    EXPECT_EQ(d.audio->Error->audio->playCount, before + 1);
  }
}

// Picking an answer field ticks once per pick, through the click player, and
// stays silent with the sounds off.
TEST(Audio, PickingAnAnswerFieldTicksOnceUnlessTheSoundsAreOff) {
  for (int soundToggle : {0, 1}) {
    SCOPED_TRACE(soundToggle ? "sounds off" : "sounds on");
    AudioDevice d(0, soundToggle);
    ASSERT_NE(d.audio, nullptr);
    d.world->Find("GameScreen")->SetActive(true);
    const int before = d.audio->Click->audio->playCount;
    ASSERT_TRUE(d.world->Type("Round1IFs/Human", "Lina"));
    EXPECT_EQ(d.audio->Click->audio->clip, "assets/audio/input_click.ogg");
    // Typing in the field already picked is not a new pick. Only the first entry in Human and the
    // move to Animal tick, which makes 2.
    ASSERT_TRUE(d.world->Type("Round1IFs/Human", "Lion"));
    ASSERT_TRUE(d.world->Type("Round1IFs/Animal", "Lynx"));
    EXPECT_EQ(d.audio->Click->audio->playCount, before + (soundToggle ? 0 : 2));
  }
}

TEST(WideScreens, OnlyWiderThanTwoToOneIsScaled) {
  struct Case {
    int w, h;
    float scale;
  };
  // 2400 by 1080 is 2.22 to 1 and shrinks to 0.9; 2160 by 1080 is exactly 2 to 1 and keeps its
  // size, as does an upright screen. A height of 0 must not lead to a scale from a division by
  // zero.
  for (const Case& c : {Case{2400, 1080, 0.9f}, Case{2160, 1080, 1.0f}, Case{1080, 1920, 1.0f},
                        Case{2400, 0, 1.0f}}) {
    // Two elements show that the whole list is scaled, and reading x on one and z on the other
    // covers more than one axis.
    Element a("A"), b("B");
    CanvasScreenAutoFix::FixScreens(c.w, c.h, {&a, &b});
    EXPECT_FLOAT_EQ(a.scale.x, c.scale) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(b.scale.z, c.scale) << c.w << "x" << c.h;
  }
}

// --- ads ----------------------------------------------------------------------

// An ad SDK whose loads the test completes by hand.
class FakeAds : public AdSdk {
 public:
  struct Banner : BannerView {
    // Only counts the call. Whether the load succeeds is decided by the test, which fires the
    // banner's events itself.
    void LoadAd(const AdRequest&) override { ++loads; }
    void Show() override { visible = true; }
    void Hide() override { visible = false; }
    // Just notes the call; the memory belongs to whoever asked for the banner.
    void Destroy() override { destroyed = true; }
    int loads = 0;
    bool visible = false, destroyed = false;
  };
  struct Interstitial : InterstitialAd {
    void LoadAd(const AdRequest&) override {}
    bool IsLoaded() const override { return loaded; }
    void Show() override { ++shown; }
    void Destroy() override {}
    bool loaded = false;
    int shown = 0;
  };
  struct Video : RewardBasedVideoAd {
    void LoadAd(const AdRequest&, const std::string&) override { ++loads; }
    bool IsLoaded() const override { return loaded; }
    void Show() override {
      ++shown;
      // One load is good for one showing, so a test must set the flag again before each video.
      loaded = false;
    }
    bool loaded = false;
    int loads = 0, shown = 0;
  };
  void Initialize(const std::string& id) override { appId = id; }
  void SetPauseWhileAd(bool) override {}
  // The caller owns the new banner. The pointer kept here names the newest one and is valid only
  // while the caller holds on to it.
  std::unique_ptr<BannerView> CreateBanner(const std::string&) override {
    auto b = std::make_unique<Banner>();
    banner = b.get();
    ++banners;
    return b;
  }
  std::unique_ptr<InterstitialAd> CreateInterstitial(const std::string& unit) override {
    auto i = std::make_unique<Interstitial>();
    interstitial = i.get();
    // The list keeps the units in the order they were asked for, so its last entry tells which one
    // is in use now.
    units.push_back(unit);
    return i;
  }
  // There is one video object for the whole run, so its counters add up over all loads and
  // showings.
  RewardBasedVideoAd& RewardBasedVideo() override { return video; }
  std::string appId;
  Banner* banner = nullptr;
  int banners = 0;
  Interstitial* interstitial = nullptr;
  std::vector<std::string> units;
  Video video;
};

struct AdsDevice {
  FakeAds* ads = nullptr;
  std::unique_ptr<AudioDevice> dev;
  AdsController* controller = nullptr;
  ProfileManager* profile = nullptr;
  AdsDevice() {
    auto sdk = std::make_unique<FakeAds>();
    // The pointer is taken before the SDK is moved into the device, as the local variable is empty
    // afterwards.
    ads = sdk.get();
    // The SDK goes in with the other services before the scenes load, so the ads controller can
    // already use it when it starts.
    dev = std::make_unique<AudioDevice>(0, 0, std::move(sdk));
    controller = dev->world->Get<AdsController>();
    profile = dev->world->Get<ProfileManager>();
  }
};

TEST(Ads, RewardedVideosPayTenCoinsEachAndSwitchTheInterstitialUnit) {
  AdsDevice d;
  ASSERT_NE(d.controller, nullptr);
  auto& s = d.dev->world->services().settings.ads;
  EXPECT_EQ(d.ads->appId, s.appId);
  ASSERT_EQ(d.ads->units.size(), 1u);
  EXPECT_EQ(d.ads->units[0], s.interstitialBeforeVideoUnit);
  // The first video is asked for at the start, before anyone wants to watch one.
  EXPECT_EQ(d.ads->video.loads, 1);
  const int coins = d.profile->playerStats->playerCoins;

  // Not loaded yet: the notification, and nothing else.
  d.controller->ShowRewardBasedVideo();
  EXPECT_TRUE(d.controller->AdsNotification->ActiveSelf());
  EXPECT_EQ(d.profile->playerStats->playerCoins, coins);

  // Coins may have been saved during the start, so only saves beyond this number are credited to
  // the videos.
  const size_t saves = SavedCoins(*d.dev->backend).size();
  for (int watched = 1; watched <= 2; ++watched) {
    d.ads->video.loaded = true;
    d.controller->ShowRewardBasedVideo();
    // A reward reported twice for one video pays once.
    d.ads->video.events.OnAdRewarded("coins", 10);
    // Without a guard this second report would bring 20 coins for one video; the check below
    // expects 10 for each.
    d.ads->video.events.OnAdRewarded("coins", 10);
    d.ads->video.events.OnAdClosed();
    d.dev->world->Advance(2.1);
    EXPECT_EQ(d.profile->playerStats->playerCoins, coins + 10 * watched);
    const auto saved = SavedCoins(*d.dev->backend);
    // At least one save for each video watched; more are allowed, but the last must hold the new
    // total.
    ASSERT_GE(saved.size(), saves + static_cast<size_t>(watched));
    EXPECT_EQ(saved.back(), coins + 10 * watched) << "saved at once";
    EXPECT_EQ(d.ads->units.back(), s.interstitialAfterVideoUnit);
  }
  // A reward without a video shown pays nothing.
  d.ads->video.events.OnAdRewarded("coins", 10);
  // Still two payments of 10: this reward follows no showing, so it adds nothing.
  EXPECT_EQ(d.profile->playerStats->playerCoins, coins + 20);
}

// One start in four shows an interstitial two seconds in, but not over a
// match the player asked for in those two seconds.
TEST(Ads, TheFirstInterstitialWaitsTwoSecondsAndNeverCoversAStartedMatch) {
  for (bool playPressed : {false, true}) {
    SCOPED_TRACE(playPressed ? "Play pressed first" : "left on the home screen");
    AdsDevice d;
    ASSERT_NE(d.ads->interstitial, nullptr);
    // The ad is ready in both cases, so only the pressed button can keep it from being shown.
    d.ads->interstitial->loaded = true;
    if (playPressed) {
      d.dev->world->Find("HomeScreen")->SetActive(true);
      ASSERT_TRUE(d.dev->world->Press("PlayOnlineButton"));
      // Proves that the search for a match has begun; otherwise the missing ad would say nothing.
      ASSERT_TRUE(d.dev->world->Get<GameManager>()->Loader_WCS->ActiveSelf());
    }
    d.dev->world->Advance(1.9);
    EXPECT_EQ(d.ads->interstitial->shown, 0);
    // The two calls add up to 2.1 seconds, just past the 2 seconds the ad waits.
    d.dev->world->Advance(0.2);
    EXPECT_EQ(d.ads->interstitial->shown, playPressed ? 0 : 1);
  }
}

TEST(Ads, FailedLoadsAreRetriedAfterAGrowingWait) {
  AdsDevice d;
  ASSERT_NE(d.controller, nullptr);
  // The network has nothing for a minute: banner and video each try a few
  // times only.
  const int banners = d.ads->banners;
  const int videoLoads = d.ads->video.loads;
  // Each pass is a quarter of a second, so the 240 passes make one minute.
  for (int second = 0; second < 60 * 4; ++second) {
    if (d.ads->banner && d.ads->banner->loads > 0 && !d.ads->banner->destroyed) {
      auto* b = d.ads->banner;
      // The count is cleared before the event is fired, so a load started by the event itself is
      // kept for the next pass. The local pointer names the failing banner even if a new one takes
      // its place.
      b->loads = 0;
      b->events.OnAdFailedToLoad("no fill");
    }
    if (d.ads->video.loads > 0) {
      d.ads->video.loads = 0;
      d.ads->video.events.OnAdFailedToLoad("no fill");
    }
    d.dev->world->Advance(0.25);
  }
  // The first four waits add up to 30 seconds and the fifth would end at 62, just outside the
  // minute. The bounds of 4 and 6 leave room for a retry more.
  EXPECT_LE(d.ads->banners - banners, 6) << "2 + 4 + 8 + 16 + 32 s";
  EXPECT_GE(d.ads->banners - banners, 4);
  (void)videoLoads;
  EXPECT_FALSE(d.controller->bannerAdLoaded);
  EXPECT_DOUBLE_EQ(AdsController::RetryDelay(1), 2);
  // Doubling stops at 120 seconds, so a long outage still gets a try every two minutes.
  EXPECT_DOUBLE_EQ(AdsController::RetryDelay(30), 120);
  // A banner that loads shows, and word checking hides it.
  d.ads->banner->events.OnAdLoaded();
  EXPECT_TRUE(d.ads->banner->visible);
  // The call goes to the game manager, not the ads controller, to show that the request reaches
  // the banner on screen.
  d.dev->world->Get<GameManager>()->HideBannerAd();
  EXPECT_FALSE(d.ads->banner->visible);
}

// The SDK over the ad network: a video pays when its countdown ends, never
// when it is closed early, and a creative whose picture fails is skipped.
TEST(NetworkAds, AVideoPaysOnlyWhenWatchedToTheEnd) {
  test::FakeRelayHub hub;
  test::RoundDevice dev{hub, 1};
  // RoundDevice comes without an ad service. This SDK needs the finished world for its requests
  // and its views, so it is put in afterwards.
  dev.world->services().ads =
      std::make_unique<NetworkAdSdk>(*dev.world, dev.world->services().settings.ads);
  auto& sdk = *dev.world->services().ads;
  sdk.Initialize("app");
  auto& video = sdk.RewardBasedVideo();
  int rewards = 0, closes = 0, failures = 0, loaded = 0;
  video.events.OnAdRewarded = [&](const std::string&, double) { ++rewards; };
  video.events.OnAdClosed = [&] { ++closes; };
  video.events.OnAdFailedToLoad = [&](const std::string&) { ++failures; };
  video.events.OnAdLoaded = [&] { ++loaded; };
  // The creative runs for 5 seconds and has two pictures, so one can arrive while the other fails.
  const std::string fill =
      R"({"fill":true,"creative":{"id":"v","format":"rewarded","headline":"Watch","seconds":5,)"
      R"("images":["http://ads/f0.png","http://ads/f1.png"]}})";
  auto picture = AssetPicture("assets/coin.png");
  // Takes one ad through its whole load: the request, the answer naming the pictures, then both
  // pictures, with steps between so the SDK can act on each. A failed ASSERT leaves only this
  // lambda, not the test.
  auto load = [&](bool pictureFails) {
    video.LoadAd({}, "unit");
    dev.world->Step();
    ASSERT_TRUE(dev.web->Answer("/load?", FakeWeb::Ok(fill)));
    dev.world->Step();
    ASSERT_TRUE(dev.web->Answer("f0.png", FakeWeb::Ok(""), picture));
    ASSERT_TRUE(dev.web->Answer("f1.png", pictureFails ? FakeWeb::NetworkError() : FakeWeb::Ok(""),
                                pictureFails ? nullptr : picture));
    dev.world->Step();
  };
  // The second picture fails, and that alone fails the whole ad: it is reported once and does not
  // count as loaded.
  load(true);
  EXPECT_EQ(failures, 1);
  EXPECT_FALSE(video.IsLoaded());
  load(false);
  ASSERT_TRUE(video.IsLoaded());
  video.Show();
  Element* view = dev.world->Find("AdFullScreenView");
  EXPECT_TRUE(view->ActiveSelf());
  dev.world->Advance(2);
  // 5 seconds less the 2 that have passed.
  EXPECT_EQ(dev.world->Find("AdCountdown")->GetText(), "3");
  // Closing with 3 seconds left gives the closed event but no reward.
  ASSERT_TRUE(dev.world->Press("AdCloseButton"));
  EXPECT_EQ(rewards, 0) << "closed early";
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(view->ActiveSelf());
  // The video shown before is used up, so a new one has to be loaded.
  load(false);
  video.Show();
  dev.world->Advance(5.1);
  EXPECT_EQ(rewards, 1);
  // The view stays open past the end of the countdown, and the time spent there must not pay
  // again.
  dev.world->Advance(5);
  EXPECT_EQ(rewards, 1) << "one reward per video";
  ASSERT_TRUE(dev.world->Press("AdCloseButton"));
  EXPECT_EQ(closes, 2);
}

// The banner on screen speaks the interface language, also after the player
// switched it; a creative with one headline only shows no words in the other
// language rather than the old ones.
TEST(NetworkAds, TheBannersHeadlineFollowsTheInterfaceLanguage) {
  struct Case {
    const char* answer;
    const char* arabic;  // what the headline shows once the language is Arabic
  };
  const Case cases[] = {
      {R"({"fill":true,"creative":{"id":"b","format":"banner","headline":"Collect coins",)"
       R"("headlines":{"en":"Collect coins","ar":"اجمع العملات"},"images":["http://ads/b.png"]}})",
       "اجمع العملات"},
      {R"({"fill":true,"creative":{"id":"b","format":"banner","headline":"Collect coins",)"
       R"("images":["http://ads/b.png"]}})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    test::FakeRelayHub hub;
    test::RoundDevice dev{hub, 1};
    auto& prefs = *dev.world->services().prefs;
    // Set before the ad is requested, because the language is part of the request, as "lang=en"
    // below shows.
    prefs.SetInt("Language", 0);
    dev.world->services().ads =
        std::make_unique<NetworkAdSdk>(*dev.world, dev.world->services().settings.ads);
    auto& sdk = *dev.world->services().ads;
    sdk.Initialize("app");
    auto banner = sdk.CreateBanner("unit");
    banner->LoadAd({});
    dev.world->Step();
    ASSERT_TRUE(dev.web->Answer("lang=en", FakeWeb::Ok(c.answer)));
    dev.world->Step();
    ASSERT_TRUE(dev.web->Answer("b.png", FakeWeb::Ok(""), AssetPicture("assets/coin.png")));
    dev.world->Step();
    Element* view = dev.world->Find("AdBannerView");
    Element* headline = dev.world->Find("AdBannerHeadline");
    ASSERT_TRUE(view->ActiveSelf());
    EXPECT_EQ(headline->text->value, "Collect coins");

    prefs.SetInt("Language", 1);  // as the language buttons store it
    // One step is enough: the headline on screen follows the stored language without a new ad
    // being answered.
    dev.world->Step();
    EXPECT_EQ(headline->text->value, c.arabic);
    // The direction changes even in the case without an Arabic headline, where the text is empty.
    EXPECT_TRUE(headline->text->rtl);
    prefs.SetInt("Language", 0);
    dev.world->Step();
    // The English words come back, so switching away has not lost them.
    EXPECT_EQ(headline->text->value, "Collect coins");
    EXPECT_FALSE(headline->text->rtl);

    // Hidden and shown again while Arabic: drawn in Arabic at once.
    banner->Hide();
    // The language changes while the banner is hidden, so nothing on screen can follow it yet.
    prefs.SetInt("Language", 1);
    dev.world->Step();
    banner->Show();
    // Read with no step after Show, so Show itself must have drawn the right words; otherwise the
    // old language would flash up for a frame.
    EXPECT_EQ(headline->text->value, c.arabic);
  }
}

}  // namespace
}  // namespace qv
