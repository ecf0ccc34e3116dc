/*
 * Runs scripted headless clients in one process until each has finished or the deadline passes,
 * then gathers one report per client. RunBots gives RunClients two callbacks: keepRunning does the
 * work between frames (late starts, player updates, quits, match requests, the release of play),
 * and liveClients then lists the worlds to step. The vectors of cuts, clients, players, stalls and
 * restarts share one index, the client's number. A null player is a second device that has not
 * started; a null client is an app that is not running at the moment.
 */
#include "qv/bot/bot_runner.h"

#include <chrono>
#include <memory>
#include <optional>

#include <spdlog/spdlog.h>

#include "qv/bot/network_cut.h"
#include "qv/bot/scripted_player.h"
#include "qv/headless/headless_client.h"
#include "qv/launch/background_server.h"
#include "qv/net/enet_realtime_session.h"

namespace qv::bot {

namespace {

using nlohmann::json;

// One group of clients that gets its match from testCreateMatch.
struct Group {
  // Covers clients first to first + count - 1. asked is set before the request goes out, so a
  // group asks once.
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
  // Outlive the clients: their relay sessions go through them.
  std::vector<std::unique_ptr<NetworkCut>> cuts;
  std::vector<std::unique_ptr<HeadlessClient>> clients;
  std::vector<std::unique_ptr<ScriptedPlayer>> players;
  PlayerOptions playerOptions;
  playerOptions.votePolicy = options.votePolicy;
  playerOptions.wholeMatch = options.wholeMatch;

  using Clock = std::chrono::steady_clock;
  // Client i's app; a second device of a player uses that player's profile.
  auto startClient = [&](int i, int profileOf) -> std::unique_ptr<HeadlessClient> {
    // cuts[i] must exist before this runs. Restarts come through here too and get the same folder,
    // settings and seed as the first start.
    HeadlessClientOptions co;
    co.profileDir = options.profileRoot / ("client-" + std::to_string(profileOf));
    // Settings are dealt out in turn: with two entries, client 3 gets entry 3 % 2 = 1.
    co.settings =
        options.clientSettings.empty()
            ? options.settings
            : options.clientSettings[static_cast<size_t>(i) % options.clientSettings.size()];
    co.settings.socialDevAccount = options.script.For(static_cast<size_t>(i)).social;
    // Each client gets a seed of its own that repeats between runs: seed 100 gives client 3 the
    // seed 103. Without a seed the system provides one.
    if (options.seed)
      co.seed = *options.seed + static_cast<uint64_t>(i);
    co.timeScale = options.timeScale;
    co.realtime = cuts[static_cast<size_t>(i)]->Wrap(net::MakeEnetRealtimeFactory());
    auto client = std::make_unique<HeadlessClient>(co);
    if (!client->ok()) {
      result.errors.push_back("client " + std::to_string(i) + ": " + client->error());
      return nullptr;
    }
    // The first scene is loaded by now but no frame has been stepped.
    if (options.prepareClient)
      options.prepareClient(i, *client);
    return client;
  };
  // A stalled client runs no frames until then: neither its world nor its
  // player.
  std::vector<std::optional<Clock::time_point>> stalledUntil(
      static_cast<size_t>(std::max(options.clients, 0)));
  // Clears a stall whose time has passed. Both keepRunning and liveClients ask, so a stall set
  // during Update already skips the step that follows it.
  auto stalled = [&stalledUntil](size_t i) {
    if (!stalledUntil[i])
      return false;
    if (Clock::now() < *stalledUntil[i])
      return true;
    stalledUntil[i].reset();
    return false;
  };
  for (int i = 0; i < options.clients; ++i) {
    cuts.push_back(std::make_unique<NetworkCut>());
    const ClientScript script = options.script.For(static_cast<size_t>(i));
    if (script.twinOf) {
      // Starts later, when its twin has typed (or voted).
      players.push_back(nullptr);
      clients.push_back(nullptr);
      continue;
    }
    // A failure in this first round ends the whole run: the result then holds the error and no
    // reports.
    auto client = startClient(i, i);
    if (!client)
      return result;
    players.push_back(std::make_unique<ScriptedPlayer>(i, *client, script, playerOptions));
    players.back()->HoldPlay(options.playTogether);
    // The raw pointer stays good while cuts grows, because the vector moves only the owning
    // pointers, not the NetworkCut objects.
    players.back()->SetNetworkCut([cut = cuts.back().get()](double s) { cut->Cut(s); });
    players.back()->SetStall([&stalledUntil, i](double s) {
      stalledUntil[static_cast<size_t>(i)] =
          Clock::now() +
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    });
    // Looks the player up at the time of the call, so one created later in this loop is found. An
    // index out of range or not started yet gives an empty id.
    players.back()->SetPeers([&players](size_t index) {
      return index < players.size() && players[index] ? players[index]->UserId() : std::string();
    });
    clients.push_back(std::move(client));
  }
  std::vector<std::optional<Clock::time_point>> restartAt(players.size());
  // When each second device's twin reached the point it waits for.
  std::vector<std::optional<Clock::time_point>> twinReadyAt(players.size());
  // Apps the script starts (again) during the run.
  auto startLateClients = [&] {
    for (size_t i = 0; i < players.size(); ++i) {
      const ClientScript script = options.script.For(i);
      // A twinOf beyond the last player is ignored here; that second device stays unstarted and is
      // reported so at the end.
      if (!players[i] && script.twinOf && static_cast<size_t>(*script.twinOf) < players.size()) {
        const auto& twin = players[static_cast<size_t>(*script.twinOf)];
        // kVoting waits for the twin's vote; any other twinAt waits for its typing.
        if (!twin || !(script.twinAt == LeavePoint::kVoting ? twin->Voted() : twin->Typed()))
          continue;
        // Noted once, so that twinAfterSeconds counts from the first pass that saw the twin ready
        // and not from each frame.
        if (!twinReadyAt[i])
          twinReadyAt[i] = Clock::now();
        if (Clock::now() <
            *twinReadyAt[i] + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(script.twinAfterSeconds)))
          continue;
        auto client = startClient(static_cast<int>(i), *script.twinOf);
        if (!client)
          continue;
        players[i] =
            std::make_unique<ScriptedPlayer>(static_cast<int>(i), *client, script, playerOptions);
        players[i]->ClientBack(*client);
        // Moving the owning pointer leaves the client at its address, so the reference given to
        // the player stays valid.
        clients[i] = std::move(client);
      } else if (restartAt[i] && Clock::now() >= *restartAt[i]) {
        // Cleared before the start, so a restart that fails is recorded once and not tried again
        // each frame.
        restartAt[i].reset();
        if (auto client = startClient(static_cast<int>(i), static_cast<int>(i))) {
          players[i]->ClientBack(*client);
          clients[i] = std::move(client);
        }
      }
    }
  };
  bool playReleased = !options.playTogether;

  std::vector<Group> groups;
  // Neighbours form a group and the last may be smaller: 5 clients with formMatchWith 2 give
  // clients 0-1, 2-3 and 4.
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
        allWaiting = allWaiting && players[i] && players[i]->WaitingForMatch();
      // The request goes out through the first client's backend, so that client must be running as
      // well.
      if (!allWaiting || !clients[g.first])
        continue;
      g.asked = true;
      json users = json::array();
      for (size_t i = g.first; i < g.first + g.count; ++i)
        users.push_back(players[i]->UserId());
      const ClientScript& lead = players[g.first]->script();
      // The first client's language decides for the group: "A1" for Arabic, "A0" otherwise.
      const std::string group = std::string("A") + (lead.language == "Arabic" ? "1" : "0");
      players[g.first]->Note("asking the server to form a match " + group + " of " + users.dump());
      // groups is not resized after it is filled, so this pointer is still good when the answer
      // comes in.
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

  // Set after the first clients were built, so their loading time does not count.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options.deadlineSeconds));
  std::vector<HeadlessClient*> live;
  auto liveClients = [&]() -> std::vector<HeadlessClient*> {
    // The buffer is refilled each frame, so a client destroyed in keepRunning is not stepped
    // through an old pointer. Null entries are skipped by RunClients.
    live.clear();
    for (size_t i = 0; i < clients.size(); ++i)
      live.push_back(stalled(i) ? nullptr : clients[i].get());
    return live;
  };
  RunOptions run;
  run.fps = options.fps;
  const auto started = Clock::now();
  auto nextProgress = started;
  std::vector<const ScriptedPlayer*> seen;
  RunClients(
      liveClients,
      [&] {
        if (options.progress && Clock::now() >= nextProgress) {
          // Counted from the planned time, not from now, so late frames do not shift the schedule.
          // The first report comes on the first pass.
          nextProgress += std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(options.progressSeconds));
          seen.clear();
          // Holds a null for each second device not started yet, which the progress callback must
          // expect.
          for (auto& p : players)
            seen.push_back(p.get());
          options.progress(std::chrono::duration<double>(Clock::now() - started).count(), seen);
        }
        bool all = true;
        startLateClients();
        for (size_t i = 0; i < players.size(); ++i) {
          if (!players[i]) {
            all = false;
            continue;
          }
          if (stalled(i)) {
            all = false;
            continue;
          }
          players[i]->Update();
          if (options.afterFrame && clients[i])
            options.afterFrame(static_cast<int>(i), *clients[i], StageName(players[i]->stage()));
          if (players[i]->WantsQuit() && clients[i]) {
            // The app is gone: its world and connections with it, without a
            // goodbye on the relay (a killed app says nothing).
            cuts[i]->Cut(0);
            // The player is told before its client is destroyed. The player itself stays, and
            // ClientBack hands it the new client after the restart.
            players[i]->ClientGone();
            clients[i].reset();
            if (!players[i]->Finished())
              restartAt[i] =
                  Clock::now() +
                  std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(options.script.For(i).restartAfterSeconds));
          }
          all = all && players[i]->Finished();
        }
        // Runs after the updates, so it sees the stages the players reached in this pass.
        formMatches();
        if (!playReleased) {
          bool ready = true;
          // A second device not started yet does not hold up the others: it starts only once its
          // twin has typed or voted.
          for (auto& p : players)
            ready = ready && (!p || p->ReadyToPlay() || p->Finished());
          if (ready) {
            playReleased = true;
            for (auto& p : players)
              if (p)
                p->HoldPlay(false);
          }
        }
        // Rewritten on each pass, so after the deadline it tells whether the last pass found
        // everyone finished.
        result.allFinished = all;
        return !all && Clock::now() < deadline;
      },
      run);

  for (size_t i = 0; i < players.size(); ++i) {
    if (!players[i]) {
      result.reports.push_back({{"client", i}, {"stage", "never started"}, {"finished", false}});
      continue;
    }
    json report = players[i]->Report();
    // A group that asked but got no answer shows up as null here.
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
    if (p)
      p->ClientGone();
  // Done before the return because callbacks that run during closing also write into groups and
  // result.
  clients.clear();
  return result;
}

}  // namespace qv::bot
