#pragma once
// One scripted player on one headless client. It plays as a person does:
// it looks at what the screens show and presses buttons and types into
// fields by their element names; it never calls the game's operations. After
// the round it writes down what its device computed (GameManager.RoundsData,
// the winners) and the statistics before and after.

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/bot/bot_script.h"
#include "qv/headless/headless_client.h"

namespace qv::bot {

enum class Stage {
  kLogin,        // on the login scene: press the guest login
  kHome,         // main scene: wait for the statistics, press Play
  kPlayScreen,   // pick the match language, press Play again
  kWaiting,      // matchmaking: waiting for a match to be found
  kInRound,      // letter, typing, stop, voting, results
  kNextRound,    // among the winners of round "A" or "B": the next matchmaking
  kLeaving,      // back pressed, confirming the match exit
  kCheckServer,  // round over: read the statistics back from the server
  kDone,         // the round ended and the report is complete
  kLeft,         // walked out as the script said
  kHosting,      // a challenge host: inviting friends, waiting for their answers
  kInvited,      // an invited player: waiting for the invitation and answering it
  kAccepted,     // accepted a challenge: on the play screen until the host starts
};
const char* StageName(Stage stage);

struct PlayerOptions {
  VotePolicy votePolicy = VotePolicy::kAllTrue;  // when the script names none
  // Game seconds between two presses of a button that did not take us on.
  double retrySeconds = 6;
  // How long the server's statistics may take to show the last save.
  double serverCheckSeconds = 5;
  // A winner of round "A" or "B" goes on to the next round, as a person
  // would, instead of ending its script after the first round.
  bool wholeMatch = false;
};

class ScriptedPlayer {
 public:
  ScriptedPlayer(int index, HeadlessClient& client, ClientScript script, PlayerOptions options);

  // Looks at the screen and acts; call after every frame of the client.
  void Update();

  Stage stage() const { return stage_; }
  size_t RoundsPlayed() const { return matchRounds_.size(); }
  bool Finished() const { return stage_ == Stage::kDone || stage_ == Stage::kLeft; }
  // On the waiting screen: a match may be formed for this player now.
  bool WaitingForMatch() const { return stage_ == Stage::kWaiting; }
  // On the play screen with the language chosen, or past it.
  bool ReadyToPlay() const;
  // While held, the player does not press Play on the play screen: the
  // runner lets a group press it in the same frame.
  void HoldPlay(bool hold) { holdPlay_ = hold; }
  // The script said "quit": the runner drops the client after this frame.
  bool WantsQuit() const { return wantsQuit_; }
  void ClientGone() { client_ = nullptr; }
  // The app runs again (same profile) after a quit the script restarts, or
  // a second device of the player starts: it looks for the offer to go
  // back into its match.
  void ClientBack(HeadlessClient& client);
  bool Typed() const { return typed_; }
  bool Voted() const { return !votedHeaders_.empty(); }
  // How the script's "cut" takes the network away (real seconds).
  void SetNetworkCut(std::function<void(double)> cut) { cutNetwork_ = std::move(cut); }
  // How the script's "stall" stops the device's frames (real seconds).
  void SetStall(std::function<void(double)> stall) { stall_ = std::move(stall); }
  // The user id of another player of the run by its index (empty until it
  // has logged in), for a host's invitations.
  void SetPeers(std::function<std::string(size_t)> userIdOf) { userIdOf_ = std::move(userIdOf); }
  HeadlessClient* client() const { return client_; }

  const std::string& UserId() const { return userId_; }
  const ClientScript& script() const { return script_; }
  // What stops this player from going on, for the report of a run that ran
  // out of time.
  std::string Waiting() const { return waitingFor_; }
  void Note(const std::string& what);

  // The report: see docs/quorvela-bot.md.
  nlohmann::json Report() const;

 private:
  World& world() { return client_->world(); }
  bool Visible(const char* name);
  bool TryPress(const std::string& name);
  void HandleAlert();
  void UpdateLogin();
  // Friend challenges.
  bool ChallengeSetup();
  void UpdateHosting();
  void UpdateInvited();
  void UpdateAccepted();
  std::vector<std::string> InvitedIds() const;
  Element* LiveInvitation();
  int LivePlaceholders();
  void UpdateHome();
  void UpdatePlayScreen();
  void UpdateWaiting();
  void UpdateInRound();
  void RoundOver();
  void TypeAnswers();
  void Vote(const std::string& header);
  void StartLeaving();
  void UpdateLeaving();
  void StartServerCheck();
  void UpdateServerCheck();
  nlohmann::json StatsNow();
  nlohmann::json RoundsNow();
  void Snapshot();

  int index_;
  HeadlessClient* client_;
  ClientScript script_;
  PlayerOptions options_;
  std::mt19937_64 voteRandom_;

  Stage stage_ = Stage::kLogin;
  std::string waitingFor_;
  double nextPressAt_ = 0;
  int presses_ = 0;
  bool languagePicked_ = false;
  bool holdPlay_ = false;
  bool leavingWaiting_ = false;
  std::mt19937_64 answerRandom_;
  std::string userId_;
  std::string name_;

  std::function<void(double)> cutNetwork_;
  bool cutDone_ = false;
  int rejoinAttempts_ = 0;
  bool matchEnded_ = false;
  bool expectRejoin_ = false;
  bool sawRound_ = false;  // this app has shown the round (game or word checking)  // started
                           // again: go back into the match, never press Play
  int restarts_ = 0;
  void CutIfDue(LeavePoint where);
  std::function<void(double)> stall_;
  double stallPointAt_ = -1;  // game time the script's stall point was reached
  bool stallDone_ = false;
  void StallPointReached(LeavePoint where);
  void StallIfDue();

  // The round.
  bool typed_ = false;
  double typedAt_ = 0;
  bool stopPressed_ = false;
  std::string letter_;
  std::string wheelLetter_;  // what the wheel's label showed when typing opened
  std::vector<std::string> typedAnswers_;
  std::set<std::string> votedHeaders_;
  nlohmann::json votesCast_ = nlohmann::json::array();
  double leaveStartedAt_ = 0;
  bool wantsQuit_ = false;

  // The server check.
  int checksSent_ = 0;
  double checkStartedAt_ = 0;
  double nextCheckAt_ = 0;
  bool checkInFlight_ = false;

  // Report.
  nlohmann::json statsBefore_;
  nlohmann::json statsAfter_;
  nlohmann::json serverStatsAfter_;
  bool serverStatsMatch_ = false;
  nlohmann::json rounds_ = nlohmann::json::array();
  nlohmann::json letters_ = nlohmann::json::array();
  nlohmann::json winners_ = nlohmann::json::array();
  int ownPeerId_ = 0;
  nlohmann::json alerts_ = nlohmann::json::array();
  // What each game-disconnected popup said, in the order they showed.
  nlohmann::json disconnectedPopups_ = nlohmann::json::array();
  nlohmann::json timeline_ = nlohmann::json::array();
  // Every round played: its letter, answers, votes, winners, points and the
  // statistics after it; and the rosters the waiting screen went through.
  nlohmann::json matchRounds_ = nlohmann::json::array();
  nlohmann::json rosters_ = nlohmann::json::array();
  size_t votesBeforeRound_ = 0;

  // Friend challenges.
  std::function<std::string(size_t)> userIdOf_;
  bool coinsSet_ = false;
  bool coinsAsked_ = false;
  double pushSeenAt_ = -1;
  int hostStep_ = 0;
  double hostStepAt_ = 0;
  bool answered_ = false;
  nlohmann::json challenge_ = nlohmann::json::object();
};

}  // namespace qv::bot
