// The bots' words: the host asks the word service once per bot for the
// round's letter and sends what came back as packets 13 + k once the round's
// requests have all completed; every device stores packets 18 + k for its
// bots' seats.

#include <gtest/gtest.h>

#include "mm_device.h"

namespace qv {
namespace {

using test::Ints;
using test::MatchmakingDevice;
using test::ScriptGot;
using Strings = std::vector<std::string>;

// Takes the words in the order person, animal, plant, thing, place, the same order as packet keys
// 1 to 5, so a test can compare input and packet directly. The list must hold five entries, since
// the indexes are not checked.
std::string Answer(const Strings& w) {
  return nlohmann::json({{"data",
                          {{"humanName", w[0]},
                           {"animalName", w[1]},
                           {"plantName", w[2]},
                           {"thingName", w[3]},
                           {"placeName", w[4]}}}})
      .dump();
}

// An absent key reads as "<missing>", which keeps it distinct from a word that was sent as an
// empty string.
Strings WordsOf(const RTPacket& p) {
  Strings out;
  for (int i = 1; i <= 5; ++i)
    out.push_back(p.data.GetString(i).value_or("<missing>"));
  return out;
}

// A bot without words still has a packet sent for it, with all five keys present and blank.
const Strings kEmpty{"", "", "", "", ""};

class BotWords : public ::testing::Test {
 protected:
  // The local player is the session's only person, so its device is the host.
  void StartGame(int bots) {
    // A failed ASSERT in a helper leaves only the helper; the calling test carries on.
    ASSERT_TRUE(dev.loaded);
    std::vector<test::Seat> seats{{"u1", "P1", 1}};
    // Peer id 1 is the person's, so the first bot is user b2, account botA01, peer id 2.
    for (int b = 0; b < bots; ++b)
      seats.push_back({"b" + std::to_string(b + 2), "botA0" + std::to_string(b + 1), b + 2});
    dev.Join(seats);
    hub.Send(200, {});
    hub.Send(100, {});
    dev.world->Step();
    ASSERT_EQ(dev.sm->HostPlayerUserId, "u1");
    ASSERT_EQ(dev.ai->Ais.size(), static_cast<size_t>(bots));
  }
  // The call takes only the letter and names no bot. One call per bot makes up the round's full
  // set of requests, and no packet leaves until that set is complete.
  void AskForAllBots(const std::string& letter) {
    for (size_t i = 0; i < dev.ai->Ais.size(); ++i)
      dev.ai->GetBotPlayersWords(letter);
  }
  // The pattern is a piece of the request's URL, which lets a test choose the round it answers.
  // The step afterwards gives the device a frame to handle the response before the test looks at
  // the packets.
  void Reply(const std::string& pattern, WebResponse r) {
    ASSERT_TRUE(dev.web->Answer(pattern, std::move(r))) << pattern;
    dev.world->Step();
  }
  Strings WordRequests() const {
    Strings out;
    for (auto& r : dev.web->Requests())
      if (r.url.find("/v1/npat/main") != std::string::npos)
        out.push_back(r.url);
    return out;
  }
  // Returns one entry per packet the script received from peer 1, so an empty result means nothing
  // was sent and a second entry would show a repeat.
  std::vector<Strings> Sent(int op) const {
    std::vector<Strings> out;
    for (auto& p : ScriptGot(hub, op, 1))
      out.push_back(WordsOf(p));
    return out;
  }
  test::FakeRelayHub hub;
  MatchmakingDevice dev{hub};
};

TEST_F(BotWords, EachBotsRequestAndTheWordsSentOnceBothHaveArrived) {
  StartGame(2);
  AskForAllBots("b");
  // The letter is passed in lower case but requested as B. Both URLs are identical: nothing in a
  // request tells which bot it is for.
  EXPECT_EQ(WordRequests(),
            Strings(2, "https://127.0.0.1:4013/v1/npat/main?word=B&round=A&language=0"));

  Reply("npat/main", test::FakeWeb::Ok(Answer({"Bob", "Bear", "nullWord", "Bed", "Benin"})));
  EXPECT_TRUE(Sent(13).empty()) << "not before the second answer";
  Reply("npat/main", test::FakeWeb::Ok(Answer({"Ben", "Bat", "Bean", "NULLWORD", "Brazil"})));
  // Only the exact spelling "nullWord" stands for no word and becomes blank; "NULLWORD" in the
  // second answer is kept as it came.
  EXPECT_EQ(Sent(13), std::vector<Strings>({{"Bob", "Bear", "", "Bed", "Benin"}}));
  EXPECT_EQ(Sent(14), std::vector<Strings>({{"Ben", "Bat", "Bean", "NULLWORD", "Brazil"}}));
}

TEST_F(BotWords, AnArabicLetterGoesPercentEncoded) {
  StartGame(1);
  dev.glc->ChangeToArabic();
  dev.cm->Round = "C";
  // This letter is the two bytes D8 A8 in UTF-8, hence %D8%A8 in the URL.
  dev.ai->GetBotPlayersWords("ب");
  EXPECT_EQ(WordRequests(),
            Strings({"https://127.0.0.1:4013/v1/npat/main?word=%D8%A8&round=C&language=1"}));
}

TEST_F(BotWords, ThePacketsGoOutAfterTheLastAnswerInArrivalOrder) {
  StartGame(3);
  AskForAllBots("B");
  Reply("npat/main", test::FakeWeb::Ok(Answer({"H1", "A1", "P1", "T1", "C1"})));
  Reply("npat/main", test::FakeWeb::Ok(Answer({"H2", "A2", "P2", "T2", "C2"})));
  EXPECT_TRUE(Sent(13).empty());
  Reply("npat/main", test::FakeWeb::Ok(Answer({"H3", "A3", "P3", "T3", "C3"})));
  // The slot follows the order of arrival: the third answer goes out as 13 + 2.
  EXPECT_EQ(Sent(15), std::vector<Strings>({{"H3", "A3", "P3", "T3", "C3"}}));
  EXPECT_EQ(Sent(13).size(), 1u);
  EXPECT_EQ(Sent(14).size(), 1u);
}

// A letter with one word of a category gives it to one bot only: the
// service answers every bot alike when it has nothing else.
TEST_F(BotWords, TwoBotsNeverGiveTheSameAnswerInARound) {
  StartGame(3);
  AskForAllBots("Q");
  Reply("npat/main", test::FakeWeb::Ok(Answer({"Queen", "Quadruped", "Quince", "Quilt", "Qatar"})));
  // Repeats are found without regard to case, so "quadruped" is blanked against the first bot's
  // "Quadruped". Quilt and Qatar are repeats too, and nullWord is blank anyway, which leaves only
  // Quaker.
  Reply("npat/main",
        test::FakeWeb::Ok(Answer({"Quaker", "quadruped", "nullWord", "Quilt", "Qatar"})));
  Reply("npat/main",
        test::FakeWeb::Ok(Answer({"queen", "Quadruped", "Quince", "Quiver", "Qatar"})));
  EXPECT_EQ(Sent(13), std::vector<Strings>({{"Queen", "Quadruped", "Quince", "Quilt", "Qatar"}}));
  EXPECT_EQ(Sent(14), std::vector<Strings>({{"Quaker", "", "", "", ""}}));
  // Each category is compared with all earlier bots: Queen, Quadruped, Quince and Qatar were taken
  // by the first, and only Quiver is new.
  EXPECT_EQ(Sent(15), std::vector<Strings>({{"", "", "", "Quiver", ""}}));
}

TEST_F(BotWords, AFailedRequestGivesItsBotNothingAndLeavesTheNextRoundItsOwn) {
  StartGame(2);
  AskForAllBots("B");
  Reply("npat/main", test::FakeWeb::NetworkError());
  Reply("npat/main", test::FakeWeb::Ok(Answer({"Bob", "Bear", "Bean", "Bed", "Benin"})));
  // The failure came first, yet the words that did arrive go out as 13. A failed request counts
  // towards completing the round but takes no slot, so the blank packet falls to the last bot.
  EXPECT_EQ(Sent(13), std::vector<Strings>({{"Bob", "Bear", "Bean", "Bed", "Benin"}}));
  EXPECT_EQ(Sent(14), std::vector<Strings>({kEmpty}));

  // Without this, Sent would still return the packets of round A.
  hub.ClearReceived();
  dev.cm->Round = "B";
  AskForAllBots("C");
  Reply("word=C&round=B", test::FakeWeb::Ok(Answer({"Cal", "Cat", "Corn", "Cup", "Chad"})));
  EXPECT_TRUE(Sent(13).empty()) << "the failed request of round A counts for nothing here";
  Reply("word=C&round=B", test::FakeWeb::Ok(Answer({"Cy", "Cow", "Cress", "Car", "Chile"})));
  EXPECT_EQ(Sent(13), std::vector<Strings>({{"Cal", "Cat", "Corn", "Cup", "Chad"}}));
  EXPECT_EQ(Sent(14), std::vector<Strings>({{"Cy", "Cow", "Cress", "Car", "Chile"}}));
}

TEST_F(BotWords, AnAnswerOfAnEarlierRoundIsIgnoredWhenItComesLate) {
  StartGame(2);
  AskForAllBots("B");
  // The round moves on while both requests of round A are still open, so four are now waiting.
  dev.cm->Round = "B";
  AskForAllBots("C");
  Reply("round=A", test::FakeWeb::Ok(Answer({"Old", "Old", "Old", "Old", "Old"})));
  Reply("round=A", test::FakeWeb::Ok(Answer({"Old", "Old", "Old", "Old", "Old"})));
  // Two answers have come in, as many as there are bots, but they belong to round A and must not
  // complete round B.
  EXPECT_TRUE(Sent(13).empty());
  Reply("round=B", test::FakeWeb::Ok(Answer({"Cal", "Cat", "Corn", "Cup", "Chad"})));
  Reply("round=B", test::FakeWeb::Ok("not json"));
  EXPECT_EQ(Sent(13), std::vector<Strings>({{"Cal", "Cat", "Corn", "Cup", "Chad"}}));
  EXPECT_EQ(Sent(14), std::vector<Strings>({kEmpty})) << "an unreadable answer takes its slot";
}

TEST_F(BotWords, ADeviceThatIsNotTheHostAsksNothingAndStoresWhatTheScriptSends) {
  ASSERT_TRUE(dev.loaded);
  std::vector<test::Seat> seats{{"u1", "P1", 1}};
  // The five bots take peer ids 2 to 6, one for each op from 18 to 22.
  for (int b = 0; b < 5; ++b)
    seats.push_back({"b" + std::to_string(b + 2), "botA0" + std::to_string(b + 1), b + 2});
  dev.Join(seats);
  hub.Send(100, {});
  dev.world->Step();
  dev.sm->HostPlayerUserId = "u0";  // the host is another device
  // These values select the letter B, as the check below confirms, so the round has really begun
  // and the lack of requests is due to the host id alone.
  hub.Send(2, Ints({{1, 0}, {2, 1}}));
  dev.world->Advance(1);
  EXPECT_TRUE(WordRequests().empty());
  ASSERT_EQ(dev.gm->selectedAlphabet, "B");

  for (int k = 0; k < 5; ++k) {
    PacketData d;
    // Each word names its packet and key, for example "w25" for k = 2 and key 5, so words stored
    // in the wrong seat or field would show.
    for (int i = 1; i <= 5; ++i)
      d.SetString(i, "w" + std::to_string(k) + std::to_string(i));
    hub.Send(18 + k, d);
  }
  dev.world->Step();
  auto entry = dev.gm->CurrentRoundEntry();
  ASSERT_TRUE(entry);
  for (int k = 0; k < 5; ++k) {
    // Peer ids start at 1 and PlayersData at 0. Packet 18 + k belongs to the bot at index k of
    // Ais, whose peer id then gives the seat.
    const auto& seat = *entry->PlayersData[static_cast<size_t>(dev.ai->Ais[k]->peerId - 1)];
    EXPECT_EQ(seat.Human, "w" + std::to_string(k) + "1");
    EXPECT_EQ(seat.Country, "w" + std::to_string(k) + "5");
  }
  EXPECT_FALSE(entry->PlayersData[0]->Human.has_value()) << "the person's seat is not a bot's";
}

}  // namespace
}  // namespace qv
