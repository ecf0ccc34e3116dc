// One round as devices live it: the letter wheel, refused letters, word
// entry and the answer exchange, and the five vote steps on two devices.

#include <gtest/gtest.h>

#include "qv/game/shell/little_functions_manager.h"
#include "qv/protocol/letters.h"
#include "round_world.h"

namespace qv {
namespace {

using test::Ints;
using test::RoundDevice;
using test::ScriptGot;

// Plays the server's part in a round by sending numbered packets through a fake relay hub, steps
// one or two device worlds, and reads the result from the game manager, the screen and the packets
// the hub received. A round goes in order: join, 200 and 100, packet 2 with a letter, 103 to open
// word entry, 5 to end it, then 12 and 7 around a vote step. The seat list names peers 2 and 4, so
// a test with one device still has a second player in its match.
const std::vector<test::Seat> kPair{{"u2", "Bea", 2}, {"u4", "Dan", 4}};

// A path that finds nothing reads as not shown, so a false result alone does not prove that the
// element exists. "f2/Voted" is therefore seen true in step 2 before step 3 expects it false.
bool Shown(RoundDevice& d, const std::string& path) {
  Element* e = d.world->Find(path);
  return e && e->ActiveSelf();
}

// Joins all devices before the first packet goes out, so that none misses the start. The short run
// afterwards is 4 frames per device: 0.05 * 60 is 3, plus one.
void StartGame(test::FakeRelayHub& hub, const std::vector<RoundDevice*>& devices) {
  for (auto* d : devices)
    d->Join(kPair);
  hub.Send(200, {});
  hub.Send(100, {});
  test::Run(devices, 0.05);
}

// Both devices get the letter "A", their wheels land and word entry opens;
// false when a wheel never lands.
bool OpenWordEntryOnA(test::FakeRelayHub& hub, const std::vector<RoundDevice*>& devices) {
  StartGame(hub, devices);
  // Field 1 is the language code and field 2 the index in that language's letters, so 0 and 0 give
  // the English "A".
  hub.Send(2, Ints({{1, 0}, {2, 0}}));
  test::Run(devices, 0.05);
  // Each world has its own clock, so waiting on one wheel does not turn the other; the devices are
  // driven one after the other.
  for (auto* d : devices)
    if (!d->world->AdvanceUntil([&] { return d->gm->SpinningCompleteBool; }, 20))
      return false;
  test::Run(devices, 0.1);
  hub.Send(103, {});
  test::Run(devices, 0.05);
  return true;
}

TEST(Wheel, StopsOnTheLetterAndOnlyThenAsksForTheClock) {
  struct Case {
    const char* language;
    int code, index;
    float stopAngle;
  };
  // A letter stops at its index times 360 over the number of letters: 25 * 360 / 26 is 346.15 for
  // "Z", and 27 * 360 / 28 is 347.14 for the last Arabic letter. Index 0 covers a wheel with no
  // slow turn to make.
  for (Case c : {Case{"English", 0, 0, 0.0f}, Case{"English", 0, 25, 346.15384f},
                 Case{"Arabic", 1, 27, 347.14285f}}) {
    test::FakeRelayHub hub;
    RoundDevice dev{hub, 2};
    if (std::string(c.language) == "Arabic")
      dev.glc->ChangeToArabic();
    StartGame(hub, {&dev});
    EXPECT_NEAR(
        GameManager::StopAngleFor(
            std::string(c.code ? kArabicLetters[27] : kEnglishLetters[c.index]), c.language),
        c.stopAngle, 0.001f);
    hub.Send(2, Ints({{1, c.code}, {2, c.index}}));
    test::Run({&dev}, 0.05);
    EXPECT_TRUE(dev.gm->SpinnerParentGO->ActiveSelf());
    // Even "A" is not done after these 3 seconds, because the letter also rests for a second
    // before packet 3 goes out.
    test::Run({&dev}, 3);
    EXPECT_TRUE(ScriptGot(hub, 3).empty()) << "packet 3 waits for the wheel";
    const bool sent = dev.world->AdvanceUntil([&] { return !ScriptGot(hub, 3).empty(); }, 20);
    ASSERT_TRUE(sent) << c.language << c.index;
    EXPECT_TRUE(dev.gm->SpinningCompleteBool);
    const float angle = dev.gm->EnglishSpinnerGO->rotation.z;
    // The wheel may pass the stop angle by up to one slow step but must not stop short of it,
    // hence a range instead of one value.
    EXPECT_GE(angle, c.stopAngle);
    EXPECT_LT(angle, c.stopAngle + dev.gm->rotationSpeedLow + 0.001f);
    EXPECT_EQ(dev.gm->ArabicSpinnerGO->rotation.z, angle) << "the wheels turn in step";
    auto timerStart = ScriptGot(hub, 3, 2);
    ASSERT_EQ(timerStart.size(), 1u);
    EXPECT_EQ(timerStart[0].data.GetInt(1), 1);
    EXPECT_FALSE(dev.gm->SpinnerParentGO->ActiveSelf());
    const std::string letter = dev.gm->selectedAlphabet.value_or("");
    EXPECT_EQ(dev.gm->Round1IFs[0]->GetText(), letter);
    // Index 5 is the sixth seat, which nobody holds in this match: the letter is written to the
    // records of empty seats too.
    EXPECT_EQ(dev.gm->RoundsData[0]->PlayersData[5]->Alphabet, letter);
  }
}

// The expected time is 3 + 2.5 + 1, or 6.5 seconds. It is measured on the world's clock, because
// Run counts 60 frames to a second whatever the fixed step is.
TEST(Wheel, LandsInTheSameTimeAtAnyFrameRate) {
  // "Z", the longest turn of the English wheel: 3 s fast, 346 degrees slow at
  // 138 degrees a second, 1 s on the letter; the server waits 20 s at most.
  const double expected = 3.0 + 346.15384 / 138.46154 + 1.0;
  for (double fps : {10.0, 120.0}) {
    SCOPED_TRACE(fps);
    test::FakeRelayHub hub;
    RoundDevice dev{hub, 2};
    dev.world->SetFixedStep(1.0 / fps);
    StartGame(hub, {&dev});
    // A leftover value is planted, so the check below passes only if the new letter resets the
    // clock.
    dev.gm->TimerText->SetText("00:08");  // the last round's clock
    hub.Send(2, Ints({{1, 0}, {2, 25}}));
    const double start = dev.world->Time();
    // This is 13 frames: 1.3 seconds at 10 frames a second and about 0.11 at 120. Both are inside
    // the 3 fast seconds, so the wheel must still be moving below.
    test::Run({&dev}, 0.2);
    EXPECT_EQ(dev.gm->TimerText->GetText(), LittleFunctionsManager::SecondsToMinutesAndSeconds(40))
        << "the new round's clock, not the last";
    EXPECT_TRUE(dev.gm->WheelMoving());
    ASSERT_TRUE(dev.world->AdvanceUntil([&] { return !ScriptGot(hub, 3).empty(); }, 20));
    const double took = dev.world->Time() - start;
    EXPECT_GE(took, expected - 0.05);
    // At 10 frames a second a frame lasts 0.1 seconds, so 0.25 leaves room for two late frames.
    EXPECT_LE(took, expected + 0.25) << "a slow frame rate costs a frame or two, not seconds";
    EXPECT_FLOAT_EQ(dev.gm->EnglishSpinnerGO->rotation.z, 346.15384f);
    EXPECT_FALSE(dev.gm->WheelMoving());
  }
}

TEST(Letters, ALetterPlayedEarlierInTheMatchIsRefused) {
  test::FakeRelayHub hub;
  RoundDevice dev{hub, 2};
  StartGame(hub, {&dev});
  hub.Send(2, Ints({{1, 0}, {2, 1}}));  // "B" in round A
  test::Run({&dev}, 0.05);
  dev.world->AdvanceUntil([&] { return dev.gm->SpinningCompleteBool; }, 20);
  // Round "B" meets in a new session.
  dev.cm->Round = "B";
  StartGame(hub, {&dev});
  // Forgets the packets of round A, so the packet 1 found below can only be the answer to the
  // repeated letter.
  hub.ClearReceived();
  hub.Send(2, Ints({{1, 0}, {2, 1}}));  // "B" again in round B
  test::Run({&dev}, 0.05);
  // A refused letter is answered with packet 1, which asks the script for another one and carries
  // the language code. The refused index is not added to the list a second time.
  auto again = ScriptGot(hub, 1, 2);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].data.GetInt(1), 0) << "the same language";
  EXPECT_EQ(dev.gm->receivedAlphabets, std::vector<int>{1});
  hub.Send(2, Ints({{1, 0}, {2, 7}}));
  test::Run({&dev}, 0.05);
  std::vector<std::string> labels;
  for (auto& r : dev.gm->RoundsData)
    labels.push_back(r->RoundCount.value_or(""));
  EXPECT_EQ(labels, (std::vector<std::string>{"A", "B"}))
      << "the accepted letter's record replaces the refused one's";
  EXPECT_EQ(dev.gm->receivedAlphabets, (std::vector<int>{1, 7}));
  EXPECT_EQ(dev.gm->selectedAlphabet, "H");
  // Out of its table: no letter at all.
  hub.Send(2, Ints({{1, 0}, {2, 26}}));
  test::Run({&dev}, 0.05);
  EXPECT_EQ(dev.gm->receivedAlphabets, (std::vector<int>{1, 7}));
}

TEST(WordEntry, OnlyTheAnswersOfTheCurrentRowOpenAndStopIsAskedOnce) {
  test::FakeRelayHub hub;
  RoundDevice dev{hub, 2};
  StartGame(hub, {&dev});
  // The round is moved on by hand: three records and the label "C" make the third row the current
  // one without playing two rounds first.
  dev.cm->Round = "C";
  dev.gm->RoundsData = {std::make_shared<Round>(std::string("A")),
                        std::make_shared<Round>(std::string("B")),
                        std::make_shared<Round>(std::string("C"))};
  dev.gm->AddPlayerToDataBase();
  for (auto* f : dev.gm->Round1IFs)
    f->input->interactable = false;
  hub.Send(103, {});
  test::Run({&dev}, 0.05);
  auto open = [](const std::vector<Element*>& row) {
    std::vector<bool> v;
    for (auto* f : row)
      v.push_back(f->input->interactable);
    return v;
  };
  // The first field holds the letter and stays closed like the last one; the five between them are
  // the answers.
  const std::vector<bool> answersOnly{false, true, true, true, true, true, false};
  EXPECT_EQ(open(dev.gm->Round3IFs), answersOnly);
  EXPECT_EQ(open(dev.gm->Round1IFs), std::vector<bool>(7, false)) << "earlier rows stay closed";
  EXPECT_TRUE(dev.gm->GamePlaybool);
  EXPECT_TRUE(dev.gm->EndGameButtonGO->ActiveSelf());

  ASSERT_TRUE(dev.world->Type("Round3IFs/Human", "Cleo"));
  ASSERT_TRUE(dev.world->Type("Round3IFs/Plant", "Clover"));
  ASSERT_TRUE(dev.world->Press("EndGameButtonGO"));
  // The first press uses the button up, so the second finds nothing to press and packet 4 goes out
  // once.
  EXPECT_FALSE(dev.world->Press("EndGameButtonGO"));
  test::Run({&dev}, 0.05);
  EXPECT_EQ(ScriptGot(hub, 4, 2).size(), 1u);

  hub.Send(5, {});
  test::Run({&dev}, 0.05);
  // Packet 5 makes the device send its answers by itself, as fields 1 to 3 for Human, Animal and
  // Plant here. Animal was left blank on purpose.
  auto sent = ScriptGot(hub, 10, 2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.GetString(1), "Cleo");
  EXPECT_EQ(sent[0].data.GetString(2), "") << "an empty field travels as the empty string";
  EXPECT_EQ(sent[0].data.GetString(3), "Clover");
  auto& own = *dev.gm->RoundsData[2]->PlayersData[1];
  EXPECT_EQ(own.Human, "Cleo");
  EXPECT_EQ(own.Animal, "") << "stored as empty, not missing";
  EXPECT_FALSE(dev.gm->Round3IFs[1]->input->interactable);
  EXPECT_FALSE(dev.gm->EndGameButtonGO->ActiveSelf());
}

// The first step opened and closed while both devices were still in their
// lead-in after word entry (they came late to its end): their word checking
// starts at the second step, open for their votes when it opens, instead
// of a step behind the round with every step closed to them.
TEST(Voting, AStepOverDuringTheLeadInAfterWordEntryIsNotShownAsTheNextStep) {
  test::FakeRelayHub hub;
  RoundDevice bea{hub, 2}, dan{hub, 4};
  std::vector<RoundDevice*> both{&bea, &dan};
  ASSERT_TRUE(OpenWordEntryOnA(hub, both));
  bea.world->Type("Round1IFs/Animal", "Ant");
  dan.world->Type("Round1IFs/Animal", "Ape");
  hub.Send(5, {});
  // Only 31 frames, so both packets below reach devices that have not opened word checking yet.
  test::Run(both, 0.5);
  hub.Send(12, {});
  hub.Send(7, {});
  test::Run(both, 4.5);
  for (auto* d : both) {
    EXPECT_EQ(d->lfm->currentActiveScreen, 8);
    EXPECT_TRUE(d->gm->Loader_WCS->ActiveSelf()) << "waits for the next step";
  }
  EXPECT_TRUE(ScriptGot(hub, 6).empty()) << "no device announces a step that is over";
  // This is the second opening the script sends, so it belongs to the second step, and the header
  // must read ANIMAL.
  hub.Send(12, {});
  test::Run(both, 0.05);
  for (auto* d : both) {
    EXPECT_EQ(d->gm->WordHeader_WCS->GetText(), "ANIMAL") << d->peer;
    EXPECT_FALSE(d->gm->Loader_WCS->ActiveSelf()) << d->peer;
  }
  EXPECT_TRUE(dan.world->Press("t2")) << "the step is open for votes";
  hub.Send(7, {});
  test::Run(both, 2.5);
  for (auto* d : both)
    EXPECT_EQ(d->gm->WordHeader_WCS->GetText(), "PLANT") << d->peer;
  EXPECT_EQ(ScriptGot(hub, 6, 2).back().data.GetInt(1), 3) << "announces the step it shows";
}

TEST(Voting, FiveStepsAreNumberedAndVotesAreCountedOnEveryDevice) {
  test::FakeRelayHub hub;
  RoundDevice bea{hub, 2}, dan{hub, 4};
  std::vector<RoundDevice*> both{&bea, &dan};
  ASSERT_TRUE(OpenWordEntryOnA(hub, both));
  bea.world->Type("Round1IFs/Animal", "Ant");
  dan.world->Type("Round1IFs/Animal", "Ape");
  // The animals differ and the plants are equal, which step 3 needs for its marks and the points
  // at the end need for the lower value.
  bea.world->Type("Round1IFs/Plant", "Aloe");
  dan.world->Type("Round1IFs/Plant", "Aloe");
  hub.Send(5, {});
  test::Run(both, 0.05);
  EXPECT_EQ(dan.gm->RoundsData[0]->PlayersData[1]->Animal, "Ant") << "packet 10 arrived";

  // Word checking opens after the connection check; the first step follows.
  test::Run(both, 4.5);
  ASSERT_EQ(bea.lfm->currentActiveScreen, 8);
  for (int step = 1; step <= 5; ++step) {
    auto steps = ScriptGot(hub, 6, 4);
    // Each pass ends with a pause in which the next step is announced, so Dan has sent exactly as
    // many packets 6 as the step's number.
    ASSERT_EQ(steps.size(), static_cast<size_t>(step));
    EXPECT_EQ(steps.back().data.GetInt(1), step);
    if (step == 2) {
      EXPECT_EQ(dan.gm->WordHeader_WCS->GetText(), "ANIMAL");
      // Buttons are indexed by seat less one: 3 is Dan's own answer in seat 4, while "f2" is the
      // false vote on Bea's.
      EXPECT_FALSE(dan.gm->TrueButtons_WCS[3]->button->interactable) << "own answer";
      ASSERT_TRUE(dan.world->Press("f2"));
      EXPECT_FALSE(dan.world->Press("t2")) << "one vote per answer";
      EXPECT_TRUE(Shown(dan, "f2/Voted")) << "the vote cast stays in sight";
      EXPECT_FALSE(Shown(dan, "t2/Voted"));
      test::Run(both, 0.05);
      for (auto* d : both)
        EXPECT_EQ(d->gm->RoundsData[0]->PlayersData[1]->AnimalVotes->DownVotes, 1) << d->peer;
      EXPECT_EQ(bea.gm->FalseText_WCS[1]->GetText(), "1");
      EXPECT_EQ(dan.profile->playerStats->playerStars, 1);
    }
    if (step == 2) {
      hub.Send(12, {});
      // Field 2 counts up while the clock counts down, and the two add up to 6: 4 shows 2 seconds,
      // and the 1 sent further down shows 5.
      hub.Send(102, Ints({{2, 4}}));
      test::Run(both, 0.05);
      EXPECT_EQ(bea.gm->TimerText_WCS->GetText(),
                LittleFunctionsManager::SecondsToMinutesAndSeconds(2));
      hub.Send(7, {});
      test::Run(both, 0.05);
      EXPECT_TRUE(Shown(dan, "f2/Voted")) << "still shown when the step is over";
      // Between steps the clock shows no value of the step that ended, not
      // even from a tick of it that arrives late.
      EXPECT_EQ(bea.gm->TimerText_WCS->GetText(), "");
      hub.Send(102, Ints({{2, 5}}));
      test::Run(both, 2.5);
      EXPECT_EQ(bea.gm->TimerText_WCS->GetText(), "") << "the next step has not opened";
      hub.Send(12, {});
      test::Run(both, 0.05);
      EXPECT_EQ(bea.gm->TimerText_WCS->GetText(),
                LittleFunctionsManager::SecondsToMinutesAndSeconds(5));
      hub.Send(102, Ints({{2, 1}}));
      test::Run(both, 0.05);
      EXPECT_EQ(dan.gm->TimerText_WCS->GetText(),
                LittleFunctionsManager::SecondsToMinutesAndSeconds(5));
      test::Run(both, 2.5);
      // Skips the shared packets at the end of the loop: this branch has already closed step 2 and
      // opened step 3.
      continue;
    }
    if (step == 3) {
      ASSERT_EQ(bea.gm->WordHeader_WCS->GetText(), "PLANT");
      EXPECT_FALSE(Shown(dan, "f2/Voted")) << "a new step starts unvoted";
      // Only seats 2 and 4 wrote "Aloe"; the other four must stay unmarked.
      for (auto* d : both)
        for (int seat = 1; seat <= 6; ++seat)
          EXPECT_EQ(Shown(*d, "Answer" + std::to_string(seat) + "/SameMark"),
                    seat == 2 || seat == 4)
              << d->peer << " seat " << seat;
    }
    if (step == 4) {
      EXPECT_FALSE(Shown(bea, "Answer2/SameMark")) << "the marks are the step's own";
    }
    hub.Send(12, {});
    hub.Send(7, {});
    test::Run(both, 2.5);
  }
  EXPECT_EQ(ScriptGot(hub, 6, 4).size(), 5u);
  auto points = ScriptGot(hub, 8, 2);
  ASSERT_EQ(points.size(), 1u);
  // The name comes from the device's profile, not from the seat list, where this player is "Bea".
  // The 15 points are 10 for "Ant" and 5 for the shared "Aloe"; blank answers add nothing.
  EXPECT_EQ(points[0].data.GetString(1), "P2");
  EXPECT_EQ(points[0].data.GetInt(2), 15)
      << "one false vote alone refuses nothing; the same plant as seat 4 is worth 5";
}

}  // namespace
}  // namespace qv
