#pragma once
// A load run's figures: a progress line while thousands of players play, and
// the summary made from their reports (players, matches, rounds, errors,
// how long signing in and matchmaking took).

#include <cstddef>
#include <string>
#include <vector>

#include "qv/bot/bot_runner.h"

namespace qv::bot {

struct LoadSummary {
  // matches: knockouts begun (their round "A"); rounds: relay rounds played.
  size_t players = 0, finished = 0, matches = 0, rounds = 0, errors = 0;
  // Real seconds: from the app's start to signed in; from the waiting screen
  // to the found match.
  std::vector<double> signInSeconds, matchWaitSeconds;
};

// timeScale turns the reports' game seconds into real ones.
LoadSummary SummarizeLoad(const BotRunResult& result, double timeScale);
// The value below which a share p (0..1) of the values lie; 0 for none.
double Percentile(std::vector<double> values, double p);
std::string LoadProgressLine(double elapsedSeconds,
                             const std::vector<const ScriptedPlayer*>& players);
std::string LoadSummaryText(const LoadSummary& summary);

}  // namespace qv::bot
