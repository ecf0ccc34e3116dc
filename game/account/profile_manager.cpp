/*
 * Holds the local player's record and statistics and puts both on the profile screen. Start copies
 * name, picture and ids from SocialLoginManager and asks it for the statistics; an answer passed
 * to OnPlayerStatsLoaded overwrites the shared PlayerStats and then runs AssignPlayerData. That
 * method works out a level-up before it shows level, stars and coins, saves the result, and last
 * pays the new player bonus, which sends it round once more. The buttons for login, disconnect and
 * invitation hand their work to SocialLoginManager, which is looked up anew on each use.
 */
#include "qv/game/account/profile_manager.h"

#include <spdlog/spdlog.h>

#include <array>

#include "qv/engine/world.h"
#include "qv/game/account/social_login_manager.h"
#include "qv/game/match/game_manager.h"
#include "qv/platform/json.h"
#include "qv/protocol/backend_names.h"

namespace qv {

namespace {
void Show(Element* e, int value) {
  if (e)
    e->SetText(std::to_string(value));
}
}  // namespace

void ProfileManager::Bind(Binder& b) {
  // These pointers can be null, and the methods below test each element before touching it.
  b.Ref("GamesPlayedText", GamesPlayedText, false);
  b.Ref("GamesWonText", GamesWonText, false);
  b.Ref("HighScoreText", HighScoreText, false);
  b.Ref("BestWinStreakText", BestWinStreakText, false);
  b.Ref("AchievementUnlockedText", AchievementUnlockedText, false);
  b.Refs("LevelText", LevelText, false);
  b.Refs("CoinsText", CoinsText, false);
  b.Refs("Pointstext", Pointstext, false);
  b.Refs("PlayerImageUI", PlayerImageUI, false);
  b.Refs("PlayerNameUI", PlayerNameUI, false);
  b.Ref("DisconnectButtonPO", DisconnectButtonPO, false);
  b.Ref("FBConnectButtonPO", FBConnectButtonPO, false);
  b.Refs("HeaderTextPO", HeaderTextPO, false);
  b.Offer("FBLoginProfileScreen", [this] { FBLoginProfileScreen(); });
  b.Offer("DisconnectButtonFunctionality", [this] { DisconnectButtonFunctionality(); });
  b.Offer("InviteFriendsToDownload", [this] { InviteFriendsToDownload(); });
}

void ProfileManager::Awake() {
  world().ClaimInstance(this);
}

void ProfileManager::Start() {
  // Only the instance the world returns for this type goes on; another one would fill a second
  // record and request the statistics again.
  if (world().Get<ProfileManager>() != this)
    return;
  checkFbStatus();
  ProfileFill();
}

void ProfileManager::ProfileFill() {
  auto* login = world().Get<SocialLoginManager>();
  if (login) {
    // Without a login picture the screen keeps the one it shows, while the player record below
    // takes PlayerImage even when it is empty.
    if (login->PlayerImage)
      ShowPicture(login->PlayerImage);
    for (Element* e : PlayerNameUI)
      if (e)
        e->SetText(login->PlayerName);
    Player->UserId = login->PlayerUserId;
    Player->ProfilePic = login->PlayerImage;
    Player->Name = login->PlayerName;
    Player->isFb = login->IsFB;
    Player->Email = login->Email;
  }
  LoadPlayerStats();
}

void ProfileManager::ShowPicture(const Picture& picture) {
  Player->ProfilePic = picture;
  for (Element* e : PlayerImageUI) {
    if (!e)
      continue;
    // The image part is optional, so it has to exist before a picture can be stored in it.
    if (!e->image)
      e->image.emplace();
    e->image->picture = picture;
  }
}

void ProfileManager::LoadPlayerStats() {
  if (auto* login = world().Get<SocialLoginManager>())
    login->GetPlayerStats();
}

void ProfileManager::OnPlayerStatsLoaded(const nlohmann::json& data) {
  PlayerStats& s = *playerStats;
  if (!JsonHas(data, proto::backend::key::kPlayerId)) {
    spdlog::info("profile: statistics answer without playerID; kept the old ones");
    return;
  }
  s.playerID = JsonText(JsonAt(data, proto::backend::key::kPlayerId));
  struct Field {
    const char* name;
    int PlayerStats::*slot;
  };
  // The order matters, because reading stops at the first field without a usable value: fields
  // above it already hold the new numbers, those below keep the old ones. The name in the answer
  // can differ from the member, as with playerTempStars and TempStars.
  static constexpr std::array<Field, 10> kFields{{
      {"playerGamePlayed", &PlayerStats::playerGamePlayed},
      {"playerGameWon", &PlayerStats::playerGameWon},
      {"playerLevel", &PlayerStats::playerLevel},
      {"playerHighScore", &PlayerStats::playerHighScore},
      {"playerBestWinStreak", &PlayerStats::playerBestWinStreak},
      {"playerAchivementUnlocked", &PlayerStats::playerAchivementUnlocked},
      {"playerCoins", &PlayerStats::playerCoins},
      {"playerStars", &PlayerStats::playerStars},
      {"playerTempStars", &PlayerStats::TempStars},
      {"divisor", &PlayerStats::divisor},
  }};
  for (const Field& f : kFields) {
    std::optional<int32_t> v = JsonInt32(JsonAt(data, f.name));
    if (!v) {
      spdlog::info("profile: statistics answer stops at {}", f.name);
      // Leaves before AssignPlayerData, so a partial answer is neither shown nor saved from here.
      return;
    }
    s.*f.slot = *v;
  }
  AssignPlayerData();
}

// --- profile screen --------------------------------------------------------

void ProfileManager::FBLoginProfileScreen() {
  SavePlayerStats();
  ResettingSocialLoginManagerRefs();
  if (auto* login = world().Get<SocialLoginManager>())
    login->FBLoginFromProfileScreen();
}

void ProfileManager::ResettingSocialLoginManagerRefs() {
  if (auto* login = world().Get<SocialLoginManager>())
    login->ResettingSocialLoginManagerRefs();
}

void ProfileManager::DisconnectButtonFunctionality() {
  if (auto* login = world().Get<SocialLoginManager>()) {
    // With a login manager present, forgetting the login is left to it; without one, all
    // preferences and secrets are deleted.
    login->ForgetStoredLogin();
  } else {
    world().services().prefs->DeleteAll();
    world().services().secrets->DeleteAll();
  }
  ResettingSocialLoginManagerRefs();
  world().LoadScene("SocialLoginScene");
}

void ProfileManager::checkFbStatus() {
  SetFbStatuses(world().services().prefs->GetInt("FBLogin") == 1);
}

void ProfileManager::SetFbStatuses(bool status) {
  if (DisconnectButtonPO)
    DisconnectButtonPO->SetActive(status);
  if (FBConnectButtonPO)
    FBConnectButtonPO->SetActive(!status);
  // The header is a language pair: only the interface language's half shows.
  const GameManager* gm = world().Get<GameManager>();
  // The running game's language decides; the stored preference, where 1 stands for Arabic, is read
  // only when there is no GameManager.
  const bool arabic =
      gm ? gm->currentLanguage == "Arabic" : world().services().prefs->GetInt("Language") == 1;
  for (Element* e : HeaderTextPO)
    if (e) {
      // An element without a text part counts as left-to-right. When connected, both halves are
      // hidden; when not connected and in Arabic, only the right-to-left one shows.
      const bool rtl = e->text && e->text->rtl;
      e->SetActive(!status && rtl == arabic);
    }
}

void ProfileManager::InviteFriendsToDownload() {
  if (world().services().prefs->GetInt("FBLogin") != 1)
    return;
  if (auto* login = world().Get<SocialLoginManager>())
    login->FBShare();
}

void ProfileManager::AssignPlayerData() {
  // This refers to the shared object itself, so the values changed by CalculateLevel are the ones
  // shown further down.
  const PlayerStats& s = *playerStats;
  Show(GamesPlayedText, s.playerGamePlayed);
  Show(GamesWonText, s.playerGameWon);
  Show(HighScoreText, s.playerHighScore);
  Show(BestWinStreakText, s.playerBestWinStreak);
  Show(AchievementUnlockedText, s.playerAchivementUnlocked);
  CalculateLevel(s.playerLevel);
  for (Element* e : Pointstext)
    Show(e, s.playerStars);
  // The level header of the play screen sits third from the end and reads
  // "lv. n"; the other level texts show the bare number.
  for (size_t i = 0; i < LevelText.size(); ++i) {
    if (!LevelText[i])
      continue;
    // With five texts, index 2 gets the prefix. The size test comes first because the unsigned
    // subtraction would wrap around for fewer than three.
    const bool prefixed = LevelText.size() >= 3 && i == LevelText.size() - 3;
    LevelText[i]->SetText((prefixed ? "lv." : "") + std::to_string(s.playerLevel));
  }
  for (Element* e : CoinsText)
    Show(e, s.playerCoins);
  // Saving comes after the level-up, so the new level, coins and divisor are sent together.
  SavePlayerStats();
  CheckForFbNewPlayer();
}

// Raises the level by at most one per call, when the stars gained since the last level-up reach
// the threshold. With divisor 100, level 1 and 250 new stars, the first threshold is 100 and the
// quotient 2, so the search goes on; the next is 150 with quotient 1, so divisor becomes 150 and
// the level 2. With 90 new stars the first quotient is 0 and nothing changes.
void ProfileManager::CalculateLevel(int playerLevel) {
  PlayerStats& s = *playerStats;
  // Each step looks one level further; the number of steps is bounded by the
  // stars, since every threshold past the first grows by at least 50.
  for (int64_t level = playerLevel;; ++level) {
    // The sum is done in 64 bits, since 50 times a large level would overflow an int.
    const int64_t threshold = int64_t{s.divisor} + 50 * level - 50;
    if (threshold == 0)
      return;
    const int64_t q = (int64_t{s.playerStars} - s.TempStars) / threshold;
    if (q <= 0)
      return;
    if (q == 1) {
      s.divisor = static_cast<int>(threshold);
      s.playerLevel += 1;
      s.playerCoins += 10;
      // Moves the starting point for the next level, so stars already counted do not count again.
      s.TempStars = s.playerStars;
      if (auto* gm = world().Get<GameManager>())
        gm->ShowLevelUp(s.playerLevel);
      return;
    }
  }
}

void ProfileManager::SavePlayerStats() {
  BackendService* backend = world().services().backend.get();
  const PlayerStats& s = *playerStats;
  // The answer is ignored, and the local statistics stay as they are whatever the backend replies.
  backend->logEvent(proto::backend::event::kSavePlayerStats,
                    {{"gamePlayed", s.playerGamePlayed},
                     {"gameWon", s.playerGameWon},
                     {"level", s.playerLevel},
                     {"highScore", s.playerHighScore},
                     {"bestWinStreak", s.playerBestWinStreak},
                     {"achivementUnlocked", s.playerAchivementUnlocked},
                     {"coins", s.playerCoins},
                     {"stars", s.playerStars},
                     {"tempStars", s.TempStars},
                     {"divisor", s.divisor}},
                    [](const BackendResponse&) {});
}

void ProfileManager::CheckForFbNewPlayer() {
  auto* login = world().Get<SocialLoginManager>();
  if (!login || login->newPlayer != "True")
    return;
  playerStats->playerCoins += 10;
  // Must be cleared before the call below, because AssignPlayerData comes back here and would
  // otherwise add coins without end. The second pass shows and saves the bonus.
  login->newPlayer = "False";
  AssignPlayerData();
}

}  // namespace qv
