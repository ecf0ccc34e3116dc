// After the round's scoring: the ranking of the script's best people with
// this device's own bots, the rewards, the winners screen and the way into
// the next round or out of the match.

#include <algorithm>

#include "qv/engine/world.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/session/session_manager.h"
#include "qv/game/shell/little_functions_manager.h"
#include "qv/protocol/match_packets.h"

namespace qv {

namespace {
constexpr int kFinalPlaceCoins[3] = {5, 3, 2};

bool IsBot(const std::shared_ptr<RTPlayer>& p) {
  return p && IsBotName(p->Name);
}

// A count in Arabic: 0 and 3 to 10 (and 103 to 110...) take the plural noun,
// other counts the singular ("0 عملات", "5 نقاط", "15 نقطة").
std::string ArabicCount(int n, const char* singular, const char* plural) {
  const int lastTwo = (n < 0 ? -n : n) % 100;
  const bool many = n == 0 || (lastTwo >= 3 && lastTwo <= 10);
  return std::to_string(n) + " " + (many ? plural : singular);
}

std::string ArabicPoints(int n) {
  return ArabicCount(n, "نقطة", "نقاط");
}
}  // namespace

Routine GameManager::UpdateWinners(RTPacket _packet) {
  namespace w = proto::pkt::winners;
  const int k = _packet.data.GetInt(w::kCount).value_or(0);
  winnersArranged = false;
  Winners.clear();
  TempWinnersList = BotsResult;
  for (int c = 0; c < k; ++c) {
    // The script names people by user id: display names need not be unique.
    const auto userId = _packet.data.GetString(w::NameField(c));
    const auto points = _packet.data.GetInt(w::PointsField(c));
    if (!userId || !points)
      continue;
    for (auto& seat : tempPlayerList) {
      if (seat && seat->RTPlayer && seat->RTPlayer->UserId == *userId && !IsBot(seat->RTPlayer)) {
        seat->RTPlayer->points = *points;
        if (IsLocal(seat->RTPlayer) && pointsCalculated && seat->Points != *points) {
          // The referee counted this seat from what it relayed, as every
          // other device did; ours differs when some of our packets never
          // reached it. Its count is the one the place comes from, so the
          // match's points follow it too.
          totalPoints += *points - seat->Points;
          seat->Points = *points;
        }
        TempWinnersList.push_back(seat->RTPlayer);
        break;
      }
    }
  }
  std::stable_sort(TempWinnersList.begin(), TempWinnersList.end(),
                   [](const auto& a, const auto& b) { return a->points > b->points; });
  // People go ahead of bots with the same points.
  const int n = static_cast<int>(TempWinnersList.size());
  for (int e = 0; e < n - 1; ++e) {
    for (int j = e + 1; j < n; ++j) {
      auto& atE = TempWinnersList[static_cast<size_t>(e)];
      auto& atJ = TempWinnersList[static_cast<size_t>(j)];
      if (atJ->points >= atE->points && IsBot(atE) && !IsBot(atJ)) {
        std::swap(atE, atJ);
        e = j;
      }
    }
  }
  Winners.assign(TempWinnersList.begin(),
                 TempWinnersList.begin() + std::min<size_t>(3, TempWinnersList.size()));
  winnersArranged = true;
  StartCoroutine(DisplayWinners());
  co_return;
}

void GameManager::GiveWinnersRewardsAfterEachRound() {
  auto* profile = world().Get<ProfileManager>();
  if (!profile)
    return;
  for (auto& w : Winners) {
    if (!IsLocal(w))
      continue;
    profile->playerStats->playerStars += w->points;
    if (playerStatsStarsText)
      playerStatsStarsText->SetText(std::to_string(w->points));
    profile->AssignPlayerData();
  }
}

void GameManager::GiveWinnersRewardsAfterFinalRound() {
  auto* profile = world().Get<ProfileManager>();
  if (!profile)
    return;
  for (size_t p = 0; p < Winners.size() && p < 3; ++p) {
    if (!IsLocal(Winners[p]))
      continue;
    profile->playerStats->playerCoins += kFinalPlaceCoins[p];
    totalCoins += kFinalPlaceCoins[p];
    profile->AssignPlayerData();
  }
}

void GameManager::ShowRoundResult(const std::string& round) {
  int place = 0, points = 0;
  for (size_t i = 0; i < TempWinnersList.size(); ++i)
    if (IsLocal(TempWinnersList[i])) {
      place = static_cast<int>(i) + 1;
      points = TempWinnersList[i]->points;
    }
  std::string en, ar;
  if (place == 0) {
    // The script lists the best three people only: a player it left out is
    // out, and knows its points from its own seat.
    for (const auto& seat : tempPlayerList)
      if (seat && IsLocal(seat->RTPlayer)) {
        const std::string p = std::to_string(seat->Points);
        en = "You scored " + p + (seat->Points == 1 ? " point." : " points.");
        ar = "أحرزت " + ArabicPoints(seat->Points) + ".";
        if (round == "C") {
          en = "Final: " + en + "\nMatch total: " + std::to_string(totalPoints) + " points.";
          ar = "النهائي: " + ar + "\nفي هذه المباراة: " + ArabicPoints(totalPoints) + ".";
        } else {
          en += "\nOnly the best three go on: you are out of this match.";
          ar += "\nيتأهل أفضل ثلاثة فقط: خرجت من هذه المباراة.";
        }
      }
  } else {
    static const char* const kOrdinals[] = {"1st", "2nd", "3rd", "4th", "5th", "6th"};
    const std::string ordinal = place <= 6 ? kOrdinals[place - 1] : std::to_string(place) + "th";
    const std::string p = std::to_string(points);
    en = "You came " + ordinal + " with " + p + (points == 1 ? " point." : " points.");
    ar = "حللت في المركز " + std::to_string(place) + " بـ " + ArabicPoints(points) + ".";
    if (round == "C") {
      // As the result screen will add them up: the coins of a level reached
      // in this match too, and the final's place, paid just after this.
      const int coins = totalCoins + (place <= 3 ? kFinalPlaceCoins[place - 1] : 0);
      // Short enough to stay one line beside the place's line above it.
      en = "Final: " + en + (place == 1 ? "\nYou won the match!" : "") +
           "\nMatch total: " + std::to_string(totalPoints) + " points, " + std::to_string(coins) +
           (coins == 1 ? " coin." : " coins.");
      ar = "النهائي: " + ar + (place == 1 ? "\nفزت بالمباراة!" : "") +
           "\nفي هذه المباراة: " + ArabicPoints(totalPoints) + " و" +
           ArabicCount(coins, "عملة", "عملات") + ".";
    } else if (place <= 3) {
      const bool toB = round == "A";
      en += std::string("\nYou go on to round ") + (toB ? "B" : "C") + ".";
      ar += std::string("\nتتأهل إلى الجولة ") + (toB ? "ب" : "ج") + ".";
    } else {
      en += "\nOnly the best three go on: you are out of this match.";
      ar += "\nيتأهل أفضل ثلاثة فقط: خرجت من هذه المباراة.";
    }
  }
  if (RoundResultText)
    RoundResultText->SetText(en);
  if (RoundResultTextRTL)
    RoundResultTextRTL->SetText(ar);
}

Routine GameManager::DisplayWinners() {
  co_await WaitUntil([this] { return winnersArranged; });
  GiveWinnersRewardsAfterEachRound();
  for (size_t p = 0; p < Winners.size() && p < WinnerPosition_WS.size(); ++p) {
    Element* slot = WinnerPosition_WS[p];
    const auto& w = Winners[p];
    if (!slot)
      continue;
    if (Element* name = slot->Child(2))
      name->SetText(IsBot(w) ? w->DisplayName : w->Name);
    if (Element* picture = slot->Child(0)) {
      if (!picture->image)
        picture->image.emplace();
      picture->image->picture = w->isFb ? w->ProfilePic : DefaultProfilePic;
    }
    if (Element* holder = slot->Child(3)) {
      Element* text = holder->text ? holder : holder->Child(0);
      if (text)
        text->SetText(std::to_string(w->points));
    }
  }
  // The round-result popup is hidden when the winners screen is left: show it
  // again on every round's winners screen, not just the first of the run.
  if (playerStatsPopup)
    playerStatsPopup->SetActive(true);
  auto* lfm = world().Get<LittleFunctionsManager>();
  if (lfm)
    lfm->SwitchScreen(9);
  if (Loader_WCS)
    Loader_WCS->SetActive(false);
  for (int i = 0; i < 3; ++i)
    co_await WaitSeconds(1);

  if (playerStatsPopup)
    playerStatsPopup->SetActive(false);
  if (lfm)
    lfm->SwitchScreen(10);
  votes = 0;
  if (Loader_WCS)
    Loader_WCS->SetActive(false);
  RequestBannerAd();
  if (playerStatsContainer)
    playerStatsContainer->rect.height = 150;
  if (playerStatsStarsText)
    playerStatsStarsText->SetText("0");
  if (playerstatsCoinHolder)
    playerstatsCoinHolder->SetActive(false);
  if (playerstatsLevelHolder)
    playerstatsLevelHolder->SetActive(false);
  PlayWinnersMusic();

  auto* cm = world().Get<ChallengeManager>();
  auto* profile = world().Get<ProfileManager>();
  const std::string round = cm && cm->Round ? *cm->Round : std::string();
  if (!Winners.empty() && IsLocal(Winners.front())) {
    ++winTimeCount;
    if (winTimeCount == 3) {
      // First in all three rounds of the match.
      if (profile) {
        profile->playerStats->playerCoins += 5;
        profile->AssignPlayerData();
      }
      winTimeCount = 0;
    } else if (round == "C") {
      winTimeCount = 0;
    }
  } else if (round == "C") {
    winTimeCount = 0;
  }

  ShowRoundResult(round);
  if (round == "C") {
    matchOver = true;
    GiveWinnersRewardsAfterFinalRound();
    GamePlaybool = false;
    if (ProceedButton)
      ProceedButton->SetActive(true);
    if (Loader_WCS)
      Loader_WCS->SetActive(false);
    for (auto& w : Winners) {
      if (IsLocal(w) && profile)
        profile->playerStats->playerGameWon += 1;
      if (profile)
        profile->AssignPlayerData();
    }
    co_return;
  }
  if (round != "A" && round != "B")
    co_return;
  const bool goesOn =
      std::any_of(Winners.begin(), Winners.end(), [this](const auto& w) { return IsLocal(w); });
  if (goesOn) {
    if (HomeButton)
      HomeButton->SetActive(false);
    co_await WaitSeconds(1);
    co_await WaitSeconds(1);
    StartNextRound();
    co_return;
  }
  matchOver = true;  // out of the match
  if (Loader_WCS)
    Loader_WCS->SetActive(false);
  if (ProceedButton)
    ProceedButton->SetActive(true);
  auto* sm = world().Get<SessionManager>();
  if (sm)
    sm->GameStarted = false;
  if (profile)
    profile->AssignPlayerData();
  if (sm && sm->session)
    sm->session->disconnect();
}

void GameManager::StartNextRound() {
  ShowMatchLoader("Get ready for next round...", "الاستعداد للجولة التالية ...");
  StartCoroutine(NextRoundButtonFuntionality());
}

Routine GameManager::NextRoundButtonFuntionality() {
  if (!GamePlaybool)
    co_return;
  StartCoroutine(CheckForConnection());
  co_await WaitSeconds(3);
  if (!internetStatus) {
    if (Loader_WCS)
      Loader_WCS->SetActive(false);
    PoorOrNoInternet("PoorInternet");
    co_return;
  }
  ChangeRoundAccordingly();
  if (auto* cm = world().Get<ChallengeManager>()) {
    cm->EmptyPlayScreen();
    cm->AcceptedRequestGamePlayers.clear();
    cm->AcceptedRequestUserIds.clear();
    if (Loader)
      Loader->SetActive(false);
    cm->ProceedingToRandomUserSelection();
  }
}

void GameManager::ChangeRoundAccordingly() {
  auto* cm = world().Get<ChallengeManager>();
  if (!cm || !cm->Round)
    return;
  if (*cm->Round == "A")
    cm->Round = "B";
  else if (*cm->Round == "B")
    cm->Round = "C";
}

void GameManager::Assign_RES() {
  if (RES_Points)
    RES_Points->SetText(std::to_string(totalPoints));
  if (RES_Coins)
    RES_Coins->SetText(std::to_string(totalCoins));
  if (RES_Likes)
    RES_Likes->SetText(std::to_string(totalLikes));
}

void GameManager::ShowLevelUp(int newLevel) {
  if (playerStatsContainer)
    playerStatsContainer->rect.height = 280;  // room for the coin and level rows
  if (playerStatsCoinText)
    playerStatsCoinText->SetText(" 10");
  totalCoins += 10;
  if (playerLevelText)
    playerLevelText->SetText(std::to_string(newLevel));
  if (playerstatsCoinHolder)
    playerstatsCoinHolder->SetActive(true);
  if (playerstatsLevelHolder)
    playerstatsLevelHolder->SetActive(true);
}

}  // namespace qv
