/*
 * Plays one guest through a whole match on a server started for the purpose and writes a readable
 * account of it. RunMatchAccount finds and starts the server, builds the client's settings from
 * the lines the server printed, runs the client with RunBots, stops the server and passes the
 * client's report to MatchAccount. MatchAccount formats the report round by round, with the small
 * helpers naming players and reading statistics that may be absent. Success means that the guest
 * finished and played three rounds.
 */
#include "qv/bot/match_account.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qv/bot/bot_runner.h"
#include "qv/bot/bot_script.h"
#include "qv/launch/background_server.h"

namespace qv::bot {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A bot goes by its display name when it has one, anyone else by the plain name. The marks follow
// the name, so a seat can read "Name [bot]" or "Name [you]".
std::string SeatName(const json& seat, const std::string& ownUserId) {
  const json& p = seat["player"];
  if (p.is_null())
    return "(empty)";
  std::string name = p["isBot"].get<bool>() && !p["displayName"].get<std::string>().empty()
                         ? p["displayName"].get<std::string>()
                         : p["name"].get<std::string>();
  if (p["isBot"].get<bool>())
    name += " [bot]";
  if (!p["userId"].is_null() && p["userId"] == ownUserId)
    name += " [you]";
  return name;
}

// The same choice of name as in SeatName, but a winner is the player record itself rather than a
// seat around one, and bots get no mark.
std::string WinnerName(const json& w, const std::string& ownUserId) {
  std::string name = w["isBot"].get<bool>() && !w["displayName"].get<std::string>().empty()
                         ? w["displayName"].get<std::string>()
                         : w["name"].get<std::string>();
  if (!w["userId"].is_null() && w["userId"] == ownUserId)
    name += " [you]";
  return name;
}

// Anything but an integer under the key counts as 0, including statistics that are null because
// the client held none.
int Stat(const json& stats, const char* key) {
  return stats.is_object() && stats.contains(key) && stats[key].is_number_integer()
             ? stats[key].get<int>()
             : 0;
}

// to_string writes a minus but no plus: 5 becomes "+5", 0 becomes "+0" and -3 stays "-3".
std::string Signed(int d) {
  return (d >= 0 ? "+" : "") + std::to_string(d);
}

}  // namespace

// The guest's own fields have defaults, but those of a round are read without, so each entry of
// matchRounds must have the shape that ScriptedPlayer::RoundOver gives it.
std::string MatchAccount(const json& report) {
  std::ostringstream out;
  const std::string me = report.value("userId", std::string());
  // Holds the statistics each round is compared with and moves on after it. With 100 coins at the
  // start, then 130 and 120, the rounds show +30 and -10.
  json before = report.value("statsBefore", json());
  out << "Guest " << report.value("name", std::string()) << " (" << me << "), "
      << report.value("language", std::string()) << ": " << Stat(before, "playerCoins")
      << " coins, " << Stat(before, "playerStars") << " stars, level "
      << Stat(before, "playerLevel") << "\n";
  for (const json& r : report.value("matchRounds", json::array())) {
    out << "\nRound " << r["round"].get<std::string>() << ", letter "
        << r["letter"].get<std::string>() << "\n";
    for (const json& seat : r["seats"]) {
      if (seat["player"].is_null())
        continue;
      // Seats count from 0 in the report and from 1 in the text.
      out << "  seat " << seat["seat"].get<int>() + 1 << "  " << SeatName(seat, me) << ": "
          << seat["points"].get<int>() << " points\n";
      for (const std::string& cat : kCategoryNames) {
        // A null answer means the seat holds none, which is printed differently from an empty
        // text.
        const json& answer = seat["answers"][cat];
        out << "    " << cat << ": "
            << (answer.is_null()                    ? std::string("(none)")
                : answer.get<std::string>().empty() ? std::string("(empty)")
                                                    : answer.get<std::string>());
        // The votes are null when the seat has no count for the category; the line then ends after
        // the answer.
        const json& v = seat["votes"][cat];
        if (v.is_object())
          out << "  votes " << v["up"].get<int>() << " true, " << v["down"].get<int>() << " false";
        out << "\n";
      }
    }
    int cast = static_cast<int>(r["votesCast"].size());
    out << "  your votes cast: " << cast << "\n  winners:";
    int p = 1;
    for (const json& w : r["winners"])
      out << " " << p++ << ". " << WinnerName(w, me) << " (" << w["points"].get<int>() << ")";
    out << "\n";
    const json& after = r["statsAfter"];
    out << "  after the round: " << Stat(after, "playerCoins") << " coins ("
        << Signed(Stat(after, "playerCoins") - Stat(before, "playerCoins")) << "), "
        << Stat(after, "playerStars") << " stars ("
        << Signed(Stat(after, "playerStars") - Stat(before, "playerStars")) << "), level "
        << Stat(after, "playerLevel") << "\n";
    before = after;
  }
  return out.str();
}

// Returns 0 or 1 for use as the program's exit code. The account goes to out and the reasons for a
// failure to err.
int RunMatchAccount(const MatchAccountOptions& options, std::ostream& out, std::ostream& err) {
  const char* path = std::getenv("PATH");
  auto program = app::FindServerProgram(options.selfExe, path ? path : "");
  if (!program) {
    err << "quorvela-bot: no quorvela-server beside " << options.selfExe.string()
        << " or on PATH\n";
    return 1;
  }
  const fs::path root =
      fs::temp_directory_path() / ("quorvela-match-account-" + std::to_string(::getpid()));
  std::error_code ec;
  // A process with the same id may have left this folder behind; its old data must not reach the
  // new server.
  fs::remove_all(root, ec);
  app::BackgroundServerOptions so;
  so.program = *program;
  so.dataDir = root / "server";
  // Free ports, and round phases short enough for a whole match in well
  // under a minute; the devices keep their tick counts.
  so.extraArgs = {"--backend-port", "0", "--http-port", "0", "--words-port", "0", "--relay-port",
                  "0", "--round-tick-seconds", "0.05", "--round-word-entry-seconds", "2.05",
                  "--round-vote-step-seconds", "0.3", "--round-matchmaking-wait-seconds", "1",
                  // The guest answers made-up words: with the bots voting
                  // it would be out after round A, and the tale is of a
                  // whole match.
                  "--round-bot-votes=false"};
  std::string error;
  auto server = app::BackgroundServer::Start(so, &error);
  if (!server) {
    err << "quorvela-bot: quorvela-server did not start: " << error << "\n";
    return 1;
  }

  BotRunOptions o;
  // The server picks its ports itself, so the addresses are known only once it runs.
  o.settings = SettingsForEndpoints(GameSettings{}, server->Lines(), server->CertFile().string());
  o.profileRoot = root / "profiles";
  o.clients = 1;
  ClientScript guest;
  // Makes TypeAnswers use StrongAnswers instead of answers from a script.
  guest.strong = true;
  o.script.clients = {guest};
  o.wholeMatch = true;
  o.timeScale = options.timeScale;
  o.deadlineSeconds = options.deadlineSeconds;
  BotRunResult result = RunBots(o);
  // The result is plain data by now, so nothing below needs the server.
  server->Stop();

  for (const std::string& e : result.errors)
    err << "quorvela-bot: " << e << "\n";
  if (result.reports.empty())
    return 1;
  const json& report = result.reports.front();
  // Written before the checks below, so a match that failed leaves its report too.
  if (!options.reportFile.empty())
    std::ofstream(options.reportFile) << report.dump(2) << "\n";
  out << MatchAccount(report);
  const size_t played = report["matchRounds"].size();
  // The account has been printed by now, so the rounds that were played are shown even when the
  // match did not end.
  if (!report["finished"].get<bool>()) {
    err << "quorvela-bot: the match did not end within " << options.deadlineSeconds
        << " s; the guest was waiting for " << report["waitingFor"].get<std::string>() << " (stage "
        << report["stage"].get<std::string>() << ")\n";
    return 1;
  }
  // A guest that is not among the winners of round A finishes properly after one round, so
  // finishing alone does not prove a whole match.
  if (played != 3) {
    err << "quorvela-bot: the guest played " << played << " of the three rounds\n";
    return 1;
  }
  // Reached on success alone; the failures above leave the server's data and the profiles on disk.
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace qv::bot
