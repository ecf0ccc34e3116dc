#pragma once
// The headless match account: one guest against bots through rounds "A",
// "B" and "C" on a quorvela-server started for the purpose, told round by
// round as a person would read it.

#include <filesystem>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::bot {

// The readable account of a player's report (docs/quorvela-bot.md): per
// round the letter, every seat's answers with their votes, the points, the
// winners, and coins and stars after the round.
std::string MatchAccount(const nlohmann::json& report);

struct MatchAccountOptions {
  std::filesystem::path selfExe;  // where to look for quorvela-server first
  double timeScale = 6;
  double deadlineSeconds = 180;
  std::string reportFile;  // the full report goes here when not empty
};

// Starts the server, plays the match, prints the account to out and stops
// the server. 0 when the three rounds were played, 1 otherwise (why goes to
// err).
int RunMatchAccount(const MatchAccountOptions& options, std::ostream& out, std::ostream& err);

}  // namespace qv::bot
