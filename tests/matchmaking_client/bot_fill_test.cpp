// When matchmaking finds nobody: the host turns its company into a pending
// match and fills every empty seat with a bot, one seat a second; and the
// display names that bots are shown under.

#include <gtest/gtest.h>

#include "mm_device.h"

namespace qv {
namespace {

using test::MatchmakingDevice;
using test::Participant;
using test::Update;
using Names = std::vector<std::string>;

// Each test starts after play has been pressed and the matchmaking request answered, so the next
// event is the backend's push. The hub must be declared before the device: members are built in
// declaration order, and the device is constructed from the hub.
class BotFill : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev.loaded);
    dev.PressPlay();
    dev.AnswerMatchmaking();
  }
  // Bots are counted through the recorded logEvent calls, in the order they were made. The
  // match_gp check is an EXPECT, so a wrong group is reported while the numbers are still
  // collected.
  std::vector<int> BotNumbers() const {
    std::vector<int> out;
    for (auto& a : dev.backend->ArgsOf("logEvent"))
      if (a["eventKey"] == "createBot") {
        EXPECT_EQ(a["attributes"]["match_gp"], "A0");
        out.push_back(a["attributes"]["bot_no"].get<int>());
      }
    return out;
  }
  // Seat requests share the logEvent call with createBot, so only the eventKey tells them apart.
  std::vector<nlohmann::json> RtMatches() const {
    std::vector<nlohmann::json> out;
    for (auto& a : dev.backend->ArgsOf("logEvent"))
      if (a["eventKey"] == "rt_match")
        out.push_back(a["attributes"]);
    return out;
  }
  test::FakeRelayHub hub;
  MatchmakingDevice dev{hub};
};

TEST_F(BotFill, TheHostAloneAsksForFiveSeatsOneSecondApart) {
  dev.Push("onMatchNotFound", nlohmann::json::object());
  EXPECT_EQ(dev.WaitingText(), "Adding players");
  ASSERT_EQ(RtMatches().size(), 1u);
  EXPECT_EQ(RtMatches()[0], nlohmann::json({{"users_id", {"u1"}}, {"round_main", "A0"}}));
  // When each further seat is asked for, stepping frame by frame.
  std::vector<double> sentAt{dev.world->Time()};
  // The first request went out during the push, which is why sentAt already holds the start time.
  // Four more seats take about four seconds; watching for eight would also reveal a sixth request.
  while (dev.world->Time() < sentAt[0] + 8) {
    dev.world->Step();
    if (RtMatches().size() > sentAt.size())
      sentAt.push_back(dev.world->Time());
  }
  ASSERT_EQ(sentAt.size(), 5u);
  // The times are read once per frame, so the gap can miss a full second by a little.
  for (size_t i = 1; i < sentAt.size(); ++i)
    EXPECT_NEAR(sentAt[i] - sentAt[i - 1], 1.0, 0.02) << "seat " << i + 1;
  EXPECT_TRUE(BotNumbers().empty()) << "a bot only after its seat's rt_match is answered";

  // The answers come late, all at once; each seat keeps its own number.
  while (dev.backend->Answer("logEvent", test::FakeBackend::Ok({{"scriptData", {}}})))
    dev.world->Step();
  // Numbers come from the seat and not from the moment of the answer, so a burst of late answers
  // still gives 1 to 5 in order.
  EXPECT_EQ(BotNumbers(), std::vector<int>({1, 2, 3, 4, 5}));
}

TEST_F(BotFill, ASeatWhoseRtMatchFailsGetsNoBot) {
  dev.Push("onMatchNotFound", nlohmann::json::object());
  // Requests leave at about 0, 1, 2, 3 and 4 seconds, so all five are waiting when the loop starts
  // to answer them.
  dev.world->Advance(4.5);
  for (int seat = 1; seat <= 5; ++seat) {
    if (seat == 3)
      dev.backend->AnswerError("logEvent", {{"code", "DENIED"}});
    else
      dev.backend->Answer("logEvent", test::FakeBackend::Ok());
  }
  dev.world->Step();
  // The failed seat leaves a gap: seats 4 and 5 keep their numbers and are not moved down to 3 and
  // 4.
  EXPECT_EQ(BotNumbers(), std::vector<int>({1, 2, 4, 5}));
}

TEST_F(BotFill, BotsOfTheCompanyAreDroppedAndTheirSeatsFilledAfresh) {
  dev.Push("onMatchUpdated", Update({Participant("u1", "P1"), Participant("u2", "Bea"),
                                     Participant("b3", "botA03")}));
  dev.Push("onMatchNotFound", nlohmann::json::object());
  // Only the bot b3 leaves the company; the person u2 stays with the host.
  EXPECT_EQ(dev.cm->AcceptedRequestUserIds, Names({"u1", "u2"}));
  dev.world->Advance(6);
  auto requests = RtMatches();
  // Two people in a match of six leave four seats. At one request a second the last goes out after
  // about three seconds, well within the six waited.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["users_id"], nlohmann::json({"u1", "u2"}));
}

TEST_F(BotFill, ADeviceThatIsNotTheHostSendsNothing) {
  // Overrides the host chosen during set-up, so this device now sees u2 as the host.
  dev.cm->hostUserId = "u2";
  dev.Push("onMatchNotFound", nlohmann::json::object());
  dev.world->Advance(6);
  // Counting every logEvent covers both the seat requests and the createBot events. The waiting
  // text below changes all the same, so it doesn't depend on being the host.
  EXPECT_EQ(dev.backend->CountOf("logEvent"), 0u);
  EXPECT_EQ(dev.WaitingText(), "Adding players");
}

TEST_F(BotFill, FromNotFoundToAGameAgainstFiveBotsThatAnswer) {
  dev.world->Advance(20);
  dev.Push("onMatchNotFound", nlohmann::json::object());
  dev.world->Advance(4.5);
  while (dev.backend->Answer("logEvent", test::FakeBackend::Ok()))
    dev.world->Step();
  ASSERT_EQ(BotNumbers(), std::vector<int>({1, 2, 3, 4, 5}));

  // The backend reports the filled match as found.
  std::vector<test::Seat> seats{{"u1", "P1", 1}};
  // The person holds peer id 1, so bot b sits at b + 1: the fifth is user b5, account botA05, peer
  // id 6.
  for (int b = 1; b <= 5; ++b)
    seats.push_back({"b" + std::to_string(b), "botA0" + std::to_string(b), b + 1});
  dev.Push("onMatchFound", test::MatchFound(seats));
  hub.Send(200, {});
  hub.Send(100, {});
  dev.world->Step();
  EXPECT_EQ(dev.lfm->currentActiveScreen, 7);
  EXPECT_EQ(dev.cm->otherPlayerIds, Names({"b1", "b2", "b3", "b4", "b5"}));
  // Index 4 is b5, whose account name botA05 is shown as a display name.
  EXPECT_EQ(dev.cm->OtherPlayers[4]->FindPath("Name")->GetText(), "Farah Lutfa");

  // The letter: the host asks for each bot's words and sends them on.
  hub.Send(2, test::Ints({{1, 0}, {2, 1}}));
  dev.world->Step();
  size_t asked = 0;
  for (auto& r : dev.web->Requests())
    asked += r.url.find("/v1/npat/main?word=B&round=A&language=0") != std::string::npos;
  EXPECT_EQ(asked, 5u);
  const std::string words =
      R"({"data":{"humanName":"Bo","animalName":"Bee","plantName":"Bean","thingName":"Bed","placeName":"Benin"}})";
  // Every bot gets the same words here, which is enough because the check below only counts
  // packets, one for each op from 13 to 17.
  while (dev.web->Answer("npat/main", test::FakeWeb::Ok(words)))
    dev.world->Step();
  for (int op = 13; op <= 17; ++op)
    EXPECT_EQ(test::ScriptGot(hub, op, 1).size(), 1u) << op;
}

TEST(BotNames, AccountNamesMapOntoADisplayNameInTheMatchsScript) {
  // The number picks the script as well as the name: botB02 and botB12 are the same name in Latin
  // and Arabic letters. Numbers 00 and 21, the letter D and an empty name match nothing and come
  // back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"botB12", "لينا رباني"},
      {"botB02", "Lina Rabbani"},
      {"botA01", "Nour Talabi"},
      {"botC15", "غسان رملي"},
      {"botA14", "ياسمين لطفة"},
      {"botD01", "botD01"},
      {"botA06", "Hadi Sarraf"},
      {"botC19", "رشا عون"},
      {"botA00", "botA00"},
      {"botA21", "botA21"},
      {"", ""},
  };
  for (auto& [account, shown] : cases)
    EXPECT_EQ(ChallengeManager::AssignNameToBots(account), shown) << account;
}

TEST(BotNames, AShortNameIsAPersonsOnTheWaitingScreen) {
  test::FakeRelayHub hub;
  MatchmakingDevice dev{hub};
  dev.PressPlay();
  // The name "bo" is shorter than the "bot" that starts a bot's account name, so a check of that
  // prefix must cope with a string that ends early.
  dev.Push("onMatchUpdated",
           Update({Participant("u1", "P1"), Participant("u2", "bo"), Participant("b3", "botB02")}));
  EXPECT_EQ(dev.WaitingCards(), Names({"P1", "bo", "Lina Rabbani"}));
  EXPECT_EQ(dev.cm->AcceptedRequestGamePlayers[1]->DisplayName, "");
}

}  // namespace
}  // namespace qv
