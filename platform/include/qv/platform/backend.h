#pragma once
// The game's view of the hosted backend: asynchronous requests answered on
// the main thread with an error flag, an errors object and the response, and
// notifications pushed by the backend. Transports implement Request(); the
// named operations below only shape their arguments.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/platform/signal.h"

namespace qv {

struct BackendResponse {
  bool hasErrors = false;
  nlohmann::json errors = nlohmann::json::object();
  nlohmann::json data = nlohmann::json::object();  // the response fields
};

using BackendCallback = std::function<void(const BackendResponse&)>;

class BackendService {
 public:
  virtual ~BackendService() = default;

  // Sends one request; cb runs later on the main thread (during Poll).
  virtual void Request(const std::string& op, nlohmann::json args, BackendCallback cb) = 0;
  virtual void disconnect() = 0;
  virtual bool IsAvailable() const = 0;
  // Delivers completions and notifications; called once per frame.
  virtual void Poll() {}
  // The signed-in session's token, for the game's own web services that
  // count each account once (the word uploads). Goes only into a request's
  // Authorization header, never into a log. Empty when not signed in.
  virtual std::string SessionToken() const { return {}; }

  void authenticateDevice(const std::string& displayName, BackendCallback cb) {
    Request("authenticateDevice", {{"displayName", displayName}}, std::move(cb));
  }
  void connectFacebook(const std::string& accessToken, std::optional<bool> doNotLinkToCurrentPlayer,
                       std::optional<bool> switchIfPossible, BackendCallback cb) {
    nlohmann::json a = {{"accessToken", accessToken}};
    if (doNotLinkToCurrentPlayer)
      a["doNotLinkToCurrentPlayer"] = *doNotLinkToCurrentPlayer;
    if (switchIfPossible)
      a["switchIfPossible"] = *switchIfPossible;
    Request("connectFacebook", std::move(a), std::move(cb));
  }
  void getAccountDetails(BackendCallback cb) { Request("getAccountDetails", {}, std::move(cb)); }
  void logEvent(const std::string& eventKey, nlohmann::json attributes, BackendCallback cb) {
    Request("logEvent", {{"eventKey", eventKey}, {"attributes", std::move(attributes)}},
            std::move(cb));
  }
  void requestMatchmaking(const std::string& matchShortCode, const std::string& matchGroup,
                          int skill, std::optional<std::string> action, BackendCallback cb) {
    nlohmann::json a = {
        {"matchShortCode", matchShortCode}, {"matchGroup", matchGroup}, {"skill", skill}};
    if (action)
      a["action"] = *action;
    Request("requestMatchmaking", std::move(a), std::move(cb));
  }
  void createChallenge(const std::string& challengeShortCode,
                       const std::vector<std::string>& usersToChallenge, int minPlayers,
                       int maxPlayers, const std::string& startTime, const std::string& endTime,
                       const std::string& challengeMessage, BackendCallback cb) {
    Request("createChallenge",
            {{"challengeShortCode", challengeShortCode},
             {"usersToChallenge", usersToChallenge},
             {"minPlayers", minPlayers},
             {"maxPlayers", maxPlayers},
             {"startTime", startTime},
             {"endTime", endTime},
             {"challengeMessage", challengeMessage}},
            std::move(cb));
  }
  void acceptChallenge(const std::string& id, BackendCallback cb) {
    Request("acceptChallenge", {{"challengeInstanceId", id}}, std::move(cb));
  }
  void declineChallenge(const std::string& id, const std::string& message, BackendCallback cb) {
    Request("declineChallenge", {{"challengeInstanceId", id}, {"message", message}}, std::move(cb));
  }
  void withdrawChallenge(const std::string& id, const std::string& message, BackendCallback cb) {
    Request("withdrawChallenge", {{"challengeInstanceId", id}, {"message", message}},
            std::move(cb));
  }
  void listChallenges(const std::string& shortCode, const std::string& state, BackendCallback cb) {
    Request("listChallenges", {{"shortCode", shortCode}, {"state", state}}, std::move(cb));
  }
  void listGameFriends(BackendCallback cb) { Request("listGameFriends", {}, std::move(cb)); }
  void registerPush(const std::string& pushId, const std::string& deviceOS, BackendCallback cb) {
    Request("registerPush", {{"pushId", pushId}, {"deviceOS", deviceOS}}, std::move(cb));
  }
  void endSession(BackendCallback cb) { Request("endSession", {}, std::move(cb)); }

  // Notifications, each with the notification's JSON object.
  Signal<const nlohmann::json&> onMatchFound, onMatchUpdated, onMatchNotFound, onChallengeIssued,
      onChallengeAccepted, onChallengeDeclined, onChallengeStarted, onChallengeExpired,
      onChallengeWithdrawn, onScriptMessage;
  // Reports every change of availability.
  Signal<bool> isAvailable;

  // For transports: routes a pushed notification by its name. Unknown names
  // are ignored.
  void Notify(const std::string& name, const nlohmann::json& data) {
    if (auto* s = SignalFor(name))
      s->Emit(data);
  }
  Signal<const nlohmann::json&>* SignalFor(const std::string& name) {
    if (name == "onMatchFound")
      return &onMatchFound;
    if (name == "onMatchUpdated")
      return &onMatchUpdated;
    if (name == "onMatchNotFound")
      return &onMatchNotFound;
    if (name == "onChallengeIssued")
      return &onChallengeIssued;
    if (name == "onChallengeAccepted")
      return &onChallengeAccepted;
    if (name == "onChallengeDeclined")
      return &onChallengeDeclined;
    if (name == "onChallengeStarted")
      return &onChallengeStarted;
    if (name == "onChallengeExpired")
      return &onChallengeExpired;
    if (name == "onChallengeWithdrawn")
      return &onChallengeWithdrawn;
    if (name == "onScriptMessage")
      return &onScriptMessage;
    return nullptr;
  }
};

}  // namespace qv
