#pragma once
// The relay session of the current round: built from a found match, it
// follows the peers, answers the script's roll call, starts the game on this
// device and turns every incoming packet into the game's operation for it.
// One sending operation per outgoing packet; OnPacketReceived is the only
// way in, so every rule about what a packet may do lives there.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/engine/behaviour.h"
#include "qv/game/match/records.h"
#include "qv/platform/realtime.h"

namespace qv {

class SessionManager : public Behaviour {
 public:
  const char* TypeName() const override { return "SessionManager"; }
  void Awake() override;
  void Update() override;
  void OnDestroy() override;

  // --- session lifecycle -------------------------------------------------
  // _message is the onMatchFound notification.
  void CreateNewSession(const nlohmann::json& _message);
  void StartNewRTSession();
  void OnPlayerConnectedToGame(int _peerId);
  void OnPlayerDisconnected(int _peerId);
  void OnRTReady(bool _isReady);
  void OnPacketReceived(const RTPacket& _packet);
  void GameStartFunctionality();
  Routine getFBPicture(std::string facebookId, std::shared_ptr<RTPlayer> player, bool lastCheck);

  // --- sending -------------------------------------------------------------
  void SendingTimerStartPacket();
  void SendingTimerStopPacket();
  void WordsIFUpdated();
  // Packet 8: the local player's name and points of the round, to the script.
  void SendingRoundPoints(const std::string& playerName, int points);
  void SendingIFData(const std::string& human, const std::string& animal, const std::string& plant,
                     const std::string& thing, const std::string& country);
  void GetIFDataforPacket();
  void SendTrueFalsePacket(int peerid, int boolint, const std::string& word);
  // Packet 1 with the given language code.
  void SendLetterRequest(int languageCode);
  // Packets 13 + k: the words of bot k of AIManager's list, sent by the host
  // device once its bots' words have arrived.
  void sendingBotsResponse();

  // --- clock ---------------------------------------------------------------
  Routine SendTimeStamp();
  void SyncClock(const RTPacket& _packet);
  void CalculateTimeDelta(const RTPacket& _packet);

  // The match language as it travels: 1 Arabic, 0 English, -1 neither.
  int MatchLanguageCode() const;

  // --- rejoin ----------------------------------------------------------------
  // The relay (or the backend) was lost while a game ran: the "Reconnecting…"
  // overlay shows and the device tries again with growing pauses, within
  // the rejoin window, to get its seat back with the seat's token. When the
  // seat is back the script's state packet puts the device where the round
  // is; when it is not, the match ends as any other way out of it does.
  void BeginReconnect();
  Routine ReconnectRoutine();
  // The seat could not be had back: out of the match, cleanly.
  void GiveUpRejoin();
  bool Reconnecting() const { return reconnecting; }
  // Packet 301: another seat's player is reconnecting (or back).
  void OnSeatStatus(int peerId, bool away);

  // An app started again asks the backend whether its player is seated in
  // a running match, and offers to go back into it.
  void AskForRunningMatch();
  void RejoinRunningMatch();
  void DeclineRunningMatch();

  bool reconnecting = false;
  // The seat is back and the state packet has not yet come.
  bool awaitingRoundState = false;
  // Seats whose answers (302) the script sent since our seat came back: the
  // seats it holds answers for. A seat not among them has none there.
  std::vector<int> rejoinAnswerSeats;
  int reconnectAttempts = 0;
  // Seats of the others whose players are reconnecting now.
  std::vector<int> reconnectingPeers;

  // The relay client of the current match; a new one per match found.
  std::unique_ptr<RealtimeSession> session;
  std::vector<int> connectedPLayersStatus;
  std::shared_ptr<RTSessionInfo> rtSessionInfo = std::make_shared<RTSessionInfo>();
  bool gamePlayTimer = false;
  bool WCSTimer = false;
  bool SessionStarted = false;
  // Set until a session reports ready, so a stray 200 or 100 does nothing.
  bool packet200Called = true;
  bool packet100Called = true;
  bool GameStarted = false;
  int liveActivePlayers = 0;
  std::string HostPlayerUserId;
  int packet6counter = 0;
  // The script's answer to the last time stamp: the stamp echoed and its own
  // clock. Nothing depends on it; it is kept for the log and the tests.
  int64_t lastStampEchoed = 0;
  int64_t lastScriptClock = 0;

  // The books of this session's round, kept once whatever arrives: the
  // entry fee and the game played are taken on its first letter, a letter
  // already had or one that comes after word entry began changes nothing,
  // and the round is in play from the match found to its results.
  bool entryFeeTaken = false;
  bool wordEntryBegun = false;
  int roundLetter = -1;
  bool roundInPlay = false;

 private:
  // A replaced session may still be inside its own Poll() (a handler that
  // led to a new match): it is freed at the start of the next frame.
  std::vector<std::unique_ptr<RealtimeSession>> retired_;
  // A new relay session for the same match and seat (same token).
  void OpenRejoinSession();
  void ShowReconnecting(bool visible);
  int attemptResult_ = 0;      // of the rejoin attempt running: 0 open, 1 joined, -1 failed
  double backendLostAt_ = -1;  // game time the backend went away during a game
  RoutineHandle reconnectRoutine_{};
  // The match the backend says we are seated in, while the offer shows.
  nlohmann::json runningMatch_;
  // Joining the seat of a match this run of the app never started.
  bool restoring_ = false;
  void StartRestoredGame();
  // Seats' answers (302) that came before the state, for a round this
  // device has no record of yet.
  std::vector<RTPacket> pendingAnswers_;
  // Backend answers that arrive after the controller is gone must not touch it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
