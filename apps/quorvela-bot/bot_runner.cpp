#include "qv/bot/bot_runner.h"

#include <chrono>
#include <memory>

#include <spdlog/spdlog.h>

#include "qv/bot/scripted_player.h"
#include "qv/headless/headless_client.h"
#include "qv/launch/background_server.h"

namespace qv::bot {

namespace {

using nlohmann::json;

// One group of clients that gets its match from testCreateMatch.
struct Group {
  size_t first = 0, count = 0;
  bool asked = false;
  json answer;  // the server's answer, for the reports
};

}  // namespace

GameSettings SettingsForEndpoints(GameSettings s, const std::vector<std::string>& lines,
                                  const std::string& certFile) {
  // The desktop game reads the server's lines the same way.
  return app::SettingsForEndpoints(std::move(s), lines, certFile);
}

BotRunResult RunBots(const BotRunOptions& options) {
  BotRunResult result;
  std::vector<std::unique_ptr<HeadlessClient>> clients;
  std::vector<std::unique_ptr<ScriptedPlayer>> players;
  PlayerOptions playerOptions;
  playerOptions.votePolicy = options.votePolicy;
  playerOptions.wholeMatch = options.wholeMatch;

  for (int i = 0; i < options.clients; ++i) {
    HeadlessClientOptions co;
    co.profileDir = options.profileRoot / ("client-" + std::to_string(i));
    co.settings = options.settings;
    co.settings.socialDevAccount = options.script.For(static_cast<size_t>(i)).social;
    if (options.seed)
      co.seed = *options.seed + static_cast<uint64_t>(i);
    co.timeScale = options.timeScale;
    auto client = std::make_unique<HeadlessClient>(co);
    if (!client->ok()) {
      result.errors.push_back("client " + std::to_string(i) + ": " + client->error());
      return result;
    }
    if (options.prepareClient)
      options.prepareClient(i, *client);
    players.push_back(std::make_unique<ScriptedPlayer>(
        i, *client, options.script.For(static_cast<size_t>(i)), playerOptions));
    players.back()->HoldPlay(options.playTogether);
    players.back()->SetPeers([&players](size_t index) {
      return index < players.size() ? players[index]->UserId() : std::string();
    });
    clients.push_back(std::move(client));
  }
  bool playReleased = !options.playTogether;

  std::vector<Group> groups;
  if (options.formMatchWith > 0)
    for (size_t first = 0; first < clients.size();
         first += static_cast<size_t>(options.formMatchWith))
      groups.push_back(
          {first, std::min(static_cast<size_t>(options.formMatchWith), clients.size() - first)});

  auto formMatches = [&] {
    for (Group& g : groups) {
      if (g.asked)
        continue;
      bool allWaiting = true;
      for (size_t i = g.first; i < g.first + g.count; ++i)
        allWaiting = allWaiting && players[i]->WaitingForMatch();
      if (!allWaiting || !clients[g.first])
        continue;
      g.asked = true;
      json users = json::array();
      for (size_t i = g.first; i < g.first + g.count; ++i)
        users.push_back(players[i]->UserId());
      const ClientScript& lead = players[g.first]->script();
      const std::string group = std::string("A") + (lead.language == "Arabic" ? "1" : "0");
      players[g.first]->Note("asking the server to form a match " + group + " of " + users.dump());
      Group* gp = &g;
      ScriptedPlayer* lead_player = players[g.first].get();
      clients[g.first]->world().services().backend->Request(
          "testCreateMatch", {{"group", group}, {"users", users}},
          [gp, lead_player, &result](const BackendResponse& r) {
            gp->answer = r.hasErrors ? json{{"errors", r.errors}} : r.data;
            lead_player->Note("testCreateMatch answered " + gp->answer.dump());
            if (r.hasErrors)
              result.errors.push_back("testCreateMatch refused: " + r.errors.dump());
          });
    }
  };

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options.deadlineSeconds));
  std::vector<HeadlessClient*> live;
  auto liveClients = [&]() -> std::vector<HeadlessClient*> {
    live.clear();
    for (auto& c : clients)
      live.push_back(c.get());
    return live;
  };
  RunOptions run;
  run.fps = options.fps;
  RunClients(
      liveClients,
      [&] {
        bool all = true;
        for (size_t i = 0; i < players.size(); ++i) {
          players[i]->Update();
          if (players[i]->WantsQuit() && clients[i]) {
            // The app is gone: its world and connections with it.
            players[i]->ClientGone();
            clients[i].reset();
          }
          all = all && players[i]->Finished();
        }
        formMatches();
        if (!playReleased) {
          bool ready = true;
          for (auto& p : players)
            ready = ready && (p->ReadyToPlay() || p->Finished());
          if (ready) {
            playReleased = true;
            for (auto& p : players)
              p->HoldPlay(false);
          }
        }
        result.allFinished = all;
        return !all && Clock::now() < deadline;
      },
      run);

  for (size_t i = 0; i < players.size(); ++i) {
    json report = players[i]->Report();
    for (const Group& g : groups)
      if (i >= g.first && i < g.first + g.count)
        report["formMatch"] =
            g.asked ? g.answer
                    : json("not asked: not every client of the group reached the waiting screen");
    result.reports.push_back(std::move(report));
  }
  // Clients go first: their backends hold callbacks into the players, and
  // may run them while closing.
  for (auto& p : players)
    p->ClientGone();
  clients.clear();
  return result;
}

}  // namespace qv::bot
