/*
 * Turns the JSON reports of a finished bot run into load figures and formats figures as text, both
 * during the run and after it. SummarizeLoad walks each player's report once, counting distinct
 * matches and rounds and taking sign-in and matchmaking times from the timeline. LoadSummaryText
 * then reads percentiles from those samples through Percentile. LoadProgressLine works on the live
 * players instead of the reports, so it can be called in the middle of a run.
 */
#include "qv/bot/load_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace qv::bot {

using nlohmann::json;

// Takes the samples by value because it sorts them; the caller's order stays as it was. An empty
// sample gives 0, and a p outside 0 to 1 is clamped, so p = 1 is the maximum.
double Percentile(std::vector<double> values, double p) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  // The size is at least 1 here, so the subtraction cannot wrap. With four values and p = 0.5 the
  // rank is 1.5, which lround takes to index 2, the third smallest.
  const double rank = std::clamp(p, 0.0, 1.0) * static_cast<double>(values.size() - 1);
  return values[static_cast<size_t>(std::lround(rank))];
}

LoadSummary SummarizeLoad(const BotRunResult& result, double timeScale) {
  LoadSummary s;
  // A scale of zero or below would spoil the divisions further down, so it counts as 1.
  const double scale = timeScale > 0 ? timeScale : 1;
  // Players of one match each report it; the sets make it count once.
  std::set<std::string> rounds, matches;
  s.errors = result.errors.size();
  for (const json& r : result.reports) {
    ++s.players;
    // An unfinished player adds to the errors on top of those the run itself reported.
    if (r.value("finished", false))
      ++s.finished;
    else
      ++s.errors;
    const json& played = r.contains("matchRounds") ? r["matchRounds"] : json::array();
    for (const json& round : played) {
      // A match is its round and everybody seated in it.
      std::vector<std::string> seated;
      for (const json& seat : round.value("seats", json::array()))
        if (seat.contains("player") && seat["player"].is_object())
          seated.push_back(seat["player"].value("userId", std::string()));
      // Seat order must not matter: seats u2, u1 and u1, u2 of round A both give the key
      // "A|u1|u2".
      std::sort(seated.begin(), seated.end());
      std::string key = round.value("round", std::string());
      for (const auto& id : seated)
        key += "|" + id;
      rounds.insert(key);
      // A match of the knockout starts with its round "A".
      if (round.value("round", std::string()) == "A")
        matches.insert(key);
    }
    const json& timeline = r.contains("timeline") ? r["timeline"] : json::array();
    double start = -1, waitingSince = -1;
    bool signedIn = false;
    for (const json& e : timeline) {
      const double t = e.value("t", 0.0);
      const std::string what = e.value("what", std::string());
      if (start < 0)
        start = t;
      if (!signedIn && what.rfind("logged in as ", 0) == 0) {
        signedIn = true;
        // Timeline times run on the scaled game clock: 10 game seconds at scale 5 are 2 real
        // seconds.
        s.signInSeconds.push_back((t - start) / scale);
      } else if (what == "waiting screen") {
        // A wait stays open until the next found match closes it; one that finds no match adds no
        // sample.
        waitingSince = t;
      } else if (what == "match found: game screen" && waitingSince >= 0) {
        s.matchWaitSeconds.push_back((t - waitingSince) / scale);
        waitingSince = -1;
      }
    }
  }
  s.matches = matches.size();
  s.rounds = rounds.size();
  return s;
}

std::string LoadProgressLine(double elapsedSeconds,
                             const std::vector<const ScriptedPlayer*>& players) {
  size_t started = 0, signedIn = 0, waiting = 0, playing = 0, done = 0, rounds = 0;
  for (const ScriptedPlayer* p : players) {
    // A null entry is not counted as started.
    if (!p)
      continue;
    ++started;
    if (!p->UserId().empty())
      ++signedIn;
    switch (p->stage()) {
      case Stage::kWaiting:
      case Stage::kNextRound:
        ++waiting;
        break;
      case Stage::kInRound:
        ++playing;
        break;
      default:
        break;
    }
    if (p->Finished())
      ++done;
    rounds += p->RoundsPlayed();
  }
  char line[200];
  std::snprintf(
      line, sizeof line,
      "%6.0f s  players %zu  signed in %zu  waiting %zu  in a round %zu  rounds told %zu  "
      "done %zu",
      elapsedSeconds, started, signedIn, waiting, playing, rounds, done);
  return line;
}

std::string LoadSummaryText(const LoadSummary& s) {
  char text[600];
  // Samples are in seconds and printed in milliseconds; without samples the figures are 0.
  auto ms = [](const std::vector<double>& v, double p) { return Percentile(v, p) * 1000; };
  std::snprintf(text, sizeof text,
                "players %zu, finished %zu, matches %zu, rounds %zu, errors %zu\n"
                "sign-in ms: p50 %.0f p90 %.0f p99 %.0f max %.0f (%zu players)\n"
                "matchmaking wait ms: p50 %.0f p90 %.0f p99 %.0f max %.0f (%zu waits)\n",
                s.players, s.finished, s.matches, s.rounds, s.errors, ms(s.signInSeconds, 0.5),
                ms(s.signInSeconds, 0.9), ms(s.signInSeconds, 0.99), ms(s.signInSeconds, 1),
                s.signInSeconds.size(), ms(s.matchWaitSeconds, 0.5), ms(s.matchWaitSeconds, 0.9),
                ms(s.matchWaitSeconds, 0.99), ms(s.matchWaitSeconds, 1), s.matchWaitSeconds.size());
  return text;
}

}  // namespace qv::bot
