// The figures of a load run, made from players' reports.

#include "qv/bot/load_run.h"

#include <gtest/gtest.h>

namespace qv::bot {
namespace {

using nlohmann::json;

// Only an id that starts with "bot" makes a bot: rfind with position 0 matches at the front alone,
// so "botA01" is a bot and "u1" a person.
json Seat(const std::string& userId) {
  return {{"player", {{"userId", userId}, {"isBot", userId.rfind("bot", 0) == 0}}}};
}

json Round(const std::string& letter, const std::vector<std::string>& seated) {
  json seats = json::array();
  for (const auto& id : seated)
    seats.push_back(Seat(id));
  return {{"round", letter}, {"seats", seats}};
}

TEST(LoadRun, CountsEachMatchAndRoundOnceHoweverManyPlayersTellIt) {
  const json timeline = json::array({{{"t", 0.0}, {"what", "the login scene"}},
                                     {{"t", 2.0}, {"what", "logged in as u1"}},
                                     {{"t", 3.0}, {"what", "waiting screen"}},
                                     {{"t", 7.0}, {"what", "match found: game screen"}},
                                     {{"t", 20.0}, {"what", "waiting screen"}},
                                     {{"t", 22.0}, {"what", "match found: game screen"}}});
  BotRunResult result;
  // u1 and u2 shared round A; u1 went on to round B with bots.
  result.reports.push_back(
      {{"finished", true},
       {"matchRounds",
        {Round("A", {"u1", "u2", "botA01"}), Round("B", {"u1", "botB01", "botB02"})}},
       {"timeline", timeline}});
  // Round A again with its seats in another order, which must not make it a second round. The
  // empty timeline adds no sign-in or wait figure.
  result.reports.push_back({{"finished", true},
                            {"matchRounds", {Round("A", {"u2", "botA01", "u1"})}},
                            {"timeline", json::array()}});
  // This report has neither rounds nor a timeline, yet still counts as a player.
  result.reports.push_back({{"finished", false}, {"stage", "waiting"}});
  result.errors.push_back("client 3: could not start");

  LoadSummary s = SummarizeLoad(result, /*timeScale=*/4);
  EXPECT_EQ(s.players, 3u);
  EXPECT_EQ(s.finished, 2u);
  EXPECT_EQ(s.matches, 1u) << "one knockout began";
  EXPECT_EQ(s.rounds, 2u);
  EXPECT_EQ(s.errors, 2u) << "the unfinished player and the client that never started";
  // Login at 0 and signed in at 2 make 2 game seconds, over 4 is 0.5.
  EXPECT_EQ(s.signInSeconds, std::vector<double>{0.5}) << "game seconds over the time scale";
  // Each waiting screen pairs with the next match found: (7 - 3) / 4 = 1.0 and (22 - 20) / 4 =
  // 0.5.
  EXPECT_EQ(s.matchWaitSeconds, (std::vector<double>{1.0, 0.5}));
}

TEST(LoadRun, Percentiles) {
  const std::vector<double> v = {4, 1, 3, 2};
  // Sorted, the values are 1, 2, 3, 4. The median of an even count is the upper middle value, 3,
  // not the mean 2.5.
  const std::vector<std::pair<double, double>> cases = {{0, 1}, {0.5, 3}, {0.99, 4}, {1, 4}};
  for (auto [p, want] : cases)
    EXPECT_EQ(Percentile(v, p), want) << p;
  EXPECT_EQ(Percentile({}, 0.5), 0);
}

}  // namespace
}  // namespace qv::bot
