#pragma once
// Runs many scripted players side by side on one thread, forms their match
// through the server's test mode when asked, and collects their reports.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/bot/bot_script.h"
#include "qv/bot/scripted_player.h"
#include "qv/platform/settings.h"

namespace qv {
class HeadlessClient;
}

namespace qv::bot {

struct BotRunOptions {
  GameSettings settings;
  // When not empty, client i plays with clientSettings[i % size] instead
  // (players spread over several backend nodes).
  std::vector<GameSettings> clientSettings;
  // Client i keeps its settings and device identity in <profileRoot>/client-<i>.
  std::filesystem::path profileRoot;
  int clients = 1;
  ScriptFile script;
  VotePolicy votePolicy = VotePolicy::kAllTrue;
  double timeScale = 1;
  // Real seconds for the whole run; players not finished by then are
  // reported with what they were waiting for.
  double deadlineSeconds = 120;
  // Groups of this many clients (in order) get a match formed by the first of
  // them with the server's testCreateMatch, once all of the group wait on
  // the waiting screen. 0: matchmaking forms the matches.
  int formMatchWith = 0;
  // Winners of rounds "A" and "B" go on to the next round's matchmaking, so
  // a player's report covers the whole match it played.
  bool wholeMatch = false;
  // Nobody presses Play on the play screen before every client has reached
  // it, so the company forms in one matchmaking window.
  bool playTogether = false;
  // Seeds each client's random numbers (seed + index); none: from the system.
  std::optional<uint64_t> seed;
  double fps = 60;
  // Called for each client once it is built, before it plays: tests put
  // their own pieces in (a relay session that misbehaves, say).
  std::function<void(int index, HeadlessClient& client)> prepareClient;
  // Called after each frame of each client, once its player has acted on
  // it (stage: the player's stage name): tests draw or listen to the client.
  std::function<void(int index, HeadlessClient& client, const char* stage)> afterFrame;
  // Called every progressSeconds of real time with every player so far (a
  // client not started yet is null): a load run's progress line.
  std::function<void(double elapsedSeconds, const std::vector<const ScriptedPlayer*>& players)>
      progress;
  double progressSeconds = 1;
};

struct BotRunResult {
  std::vector<nlohmann::json> reports;  // one per client, in order
  bool allFinished = false;
  std::vector<std::string> errors;  // clients that could not start, refused matches
};

BotRunResult RunBots(const BotRunOptions& options);

// The settings a client needs for a server whose endpoint lines (as
// quorvela-server prints them: "backend ws://...", "http http://...",
// "words https://...") are given; other settings keep their values. The
// word service's certificate is taken from certFile when it is not empty.
GameSettings SettingsForEndpoints(GameSettings base, const std::vector<std::string>& lines,
                                  const std::string& certFile);

}  // namespace qv::bot
