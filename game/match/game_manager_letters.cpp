// The round's letter: accepted once per match, shown on the spinning wheel,
// and only once the wheel has stopped does the device ask for the clock.

#include <algorithm>
#include <cmath>

#include "qv/engine/world.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/session/session_manager.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/game/shell/little_functions_manager.h"
#include "qv/game/words/ai_manager.h"
#include "qv/protocol/letters.h"
#include "qv/protocol/match_packets.h"

namespace qv {

namespace {

constexpr float kEnglishSector = 13.8461538462f;  // 360 / 26
constexpr float kArabicSector = 12.8571428571f;   // 360 / 28
constexpr double kFastSpinSeconds = 3.0;
constexpr double kStepSeconds = 0.01;

// Rotation about the face axis, within 0 to 360 degrees.
float FaceAngle(const Element* wheel) {
  if (!wheel)
    return 0;
  float a = std::fmod(wheel->rotation.z, 360.0f);
  return a < 0 ? a + 360.0f : a;
}

// The wheel at `from` turned on by `degrees`, kept within 0 to 360.
void SetTurn(Element* wheel, float from, float degrees) {
  if (!wheel)
    return;
  const float a = std::fmod(from + degrees, 360.0f);
  wheel->rotation.z = a < 0 ? a + 360.0f : a;
}

}  // namespace

float GameManager::StopAngleFor(const std::string& letter, const std::string& matchLanguage) {
  const int n = LetterNumber(letter);
  if (matchLanguage == "Arabic")
    return kArabicSector * static_cast<float>(n - 1);
  if (matchLanguage == "English")
    return kEnglishSector * static_cast<float>(n - 1);
  return 0;
}

std::string GameManager::PickAlphabetFunctionality() {
  auto* random = world().services().random.get();
  const int i = random->Range(0, static_cast<int>(kEnglishLetters.size()));
  return std::string(kEnglishLetters[static_cast<size_t>(i)]);
}

std::string GameManager::PickArabicAlphabetFunctionality() {
  auto* random = world().services().random.get();
  const int i = random->Range(0, static_cast<int>(kArabicLetters.size()));
  return std::string(kArabicLetters[static_cast<size_t>(i)]);
}

Routine GameManager::SetAlphabetFunctionality(RTPacket _packetRecieved) {
  auto* cm = world().Get<ChallengeManager>();
  const NullableString round = cm ? cm->Round : NullableString();
  // The round's record sits at the round's position: a new match starts
  // from none, and a letter that replaces a refused one replaces its
  // record too, so no stale record is ever read.
  const size_t position = static_cast<size_t>(std::max(0, GetEntryForRoundsDataList()));
  if (RoundsData.size() > position)
    RoundsData.resize(position);
  RoundsData.push_back(std::make_shared<Round>(round));
  const int generation = ++letterGeneration_;

  const int language = _packetRecieved.data.GetInt(proto::pkt::letter::kLanguage).value_or(0);
  const int index = _packetRecieved.data.GetInt(proto::pkt::letter::kIndex).value_or(-1);
  if (std::find(receivedAlphabets.begin(), receivedAlphabets.end(), index) !=
      receivedAlphabets.end()) {
    if (auto* sm = world().Get<SessionManager>())
      sm->SendLetterRequest(language);
    co_return;
  }
  const bool arabic = language != 0;
  const int tableSize =
      arabic ? static_cast<int>(ArabicAlphabets.size()) : static_cast<int>(Alphabets.size());
  if (index < 0 || index >= tableSize)
    co_return;

  if (Loader_WCS)
    Loader_WCS->SetActive(false);
  receivedAlphabets.push_back(index);
  const std::string letter =
      arabic ? ArabicAlphabets[static_cast<size_t>(index)] : Alphabets[static_cast<size_t>(index)];
  AssignInputFieldsToPlay(arabic ? "Arabic" : "English");
  selectedAlphabet = letter;
  // The clock shows this round's full time while the wheel turns, never the
  // last round's remains.
  if (TimerText)
    TimerText->SetText(LittleFunctionsManager::SecondsToMinutesAndSeconds(40));
  StartCoroutine(AlphabetSpinner());

  auto* sm = world().Get<SessionManager>();
  if (sm && !LocalUserId().empty() && LocalUserId() == sm->HostPlayerUserId)
    if (auto* ai = world().Get<AIManager>())
      for (size_t i = 0; i < ai->Ais.size(); ++i)
        ai->GetBotPlayersWords(letter);

  co_await WaitUntil(
      [this, generation] { return SpinningCompleteBool || generation != letterGeneration_; });
  if (generation != letterGeneration_)
    co_return;  // another letter came: its own routine goes on

  if (auto* row = RowForRound(round); row && !row->empty() && (*row)[0])
    (*row)[0]->SetText(selectedAlphabet.value_or(std::string()));
  if (CurrentRoundEntry())
    db_SetAlphabet(selectedAlphabet.value_or(std::string()), 0);
  if (SpinnerParentGO)
    SpinnerParentGO->SetActive(false);
  if (auto* session = world().Get<SessionManager>())
    session->SendingTimerStartPacket();
  AddPlayerToDataBase();
}

Routine GameManager::AlphabetSpinner() {
  if (Loader)
    Loader->SetActive(false);
  if (SpinnerParentGO)
    SpinnerParentGO->SetActive(true);
  if (SpinnerCloseButton)
    SpinnerCloseButton->SetActive(false);
  SpinningCompleteBool = false;
  const int generation = letterGeneration_;
  PlayWheelSound();
  wheelMoving_ = true;
  // The wheel turns by the clock, not by the frame: a step's worth of angle
  // for every step interval that has passed, so a slow phone sees the same
  // spin in the same time as a fast one, only in fewer pictures.
  const double start = world().Time();
  const double end = start + kFastSpinSeconds;
  const float englishStart = FaceAngle(EnglishSpinnerGO);
  const float arabicStart = FaceAngle(ArabicSpinnerGO);
  while (world().Time() < end) {
    if (generation != letterGeneration_)
      co_return;
    const float turned =
        rotationSpeedHigh * static_cast<float>((world().Time() - start) / kStepSeconds);
    SetTurn(EnglishSpinnerGO, englishStart, turned);
    SetTurn(ArabicSpinnerGO, arabicStart, turned);
    if (EnglishSpinnerText)
      EnglishSpinnerText->SetText(PickAlphabetFunctionality());
    if (ArabicSpinnerText)
      ArabicSpinnerText->SetText(PickArabicAlphabetFunctionality());
    co_await WaitSeconds(kStepSeconds);
  }
  StartCoroutine(StopSpinnerAtAlphabet());
}

Routine GameManager::StopSpinnerAtAlphabet() {
  auto* glc = world().Get<GamePlayLanguageController>();
  const float stopAngle = StopAngleFor(selectedAlphabet.value_or(std::string()),
                                       glc ? glc->GamePlayLanguage : std::string());
  if (EnglishSpinnerGO)
    EnglishSpinnerGO->rotation = englishWheelRest_;
  if (ArabicSpinnerGO)
    ArabicSpinnerGO->rotation = arabicWheelRest_;
  const int generation = letterGeneration_;
  // Slowly from the rest orientation to the letter, again by the clock; the
  // last picture shows the letter exactly at the pointer.
  const double start = world().Time();
  const float englishStart = FaceAngle(EnglishSpinnerGO);
  const float arabicStart = FaceAngle(ArabicSpinnerGO);
  for (;;) {
    const float turned = std::min(
        stopAngle, rotationSpeedLow * static_cast<float>((world().Time() - start) / kStepSeconds));
    SetTurn(EnglishSpinnerGO, englishStart, turned);
    SetTurn(ArabicSpinnerGO, arabicStart, turned);
    if (turned >= stopAngle)
      break;
    if (generation != letterGeneration_)
      co_return;
    if (EnglishSpinnerText)
      EnglishSpinnerText->SetText(PickAlphabetFunctionality());
    if (ArabicSpinnerText)
      ArabicSpinnerText->SetText(PickArabicAlphabetFunctionality());
    co_await WaitSeconds(kStepSeconds);
  }
  const std::string letter = selectedAlphabet.value_or(std::string());
  if (EnglishSpinnerText)
    EnglishSpinnerText->SetText(letter);
  if (ArabicSpinnerText)
    ArabicSpinnerText->SetText(letter);
  StopWheelSound();
  wheelMoving_ = false;
  co_await WaitSeconds(1);
  if (generation != letterGeneration_)
    co_return;
  SpinningCompleteBool = true;
  if (SpinnerCloseButton)
    SpinnerCloseButton->SetActive(true);
}

}  // namespace qv
