/*
 * Named operations such as listChallenges turn typed arguments into a JSON object and hand it,
 * with the callback, to the virtual Request(), which a transport overrides. The transport holds
 * the answer until Poll() runs the callback with a BackendResponse. Pushed messages take the other
 * path: the transport calls Notify(), SignalFor() picks the signal by name, and its subscribers
 * run at once. Polling must therefore go on each frame for answers to arrive.
 */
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
#include "qv/protocol/backend_names.h"

namespace qv {

// Callbacks get this by const reference, and a transport may build it as a local, as NullBackend
// does, so a callback copies whatever it needs afterwards.
struct BackendResponse {
  // Starts as false, so a default response reads as success; a transport must set it for a failed
  // request, as NullBackend does.
  bool hasErrors = false;
  // Starts as an empty object rather than null, so a reader can search it by key even after a
  // success.
  nlohmann::json errors = nlohmann::json::object();
  nlohmann::json data = nlohmann::json::object();  // the response fields
};

using BackendCallback = std::function<void(const BackendResponse&)>;

// A transport that queues answers must also override Poll(), whose default does nothing, and must
// emit isAvailable itself, since nothing in this class does.
class BackendService {
 public:
  virtual ~BackendService() = default;

  // Sends one request; cb runs later on the main thread (during Poll).
  virtual void Request(const std::string& op, nlohmann::json args, BackendCallback cb) = 0;
  virtual void disconnect() = 0;
  // The current state on demand; the isAvailable signal, whose name differs only in case, reports
  // the changes.
  virtual bool IsAvailable() const = 0;
  // Delivers completions and notifications; called once per frame.
  virtual void Poll() {}
  // The signed-in session's token, for the game's own web services that
  // count each account once (the word uploads). Goes only into a request's
  // Authorization header, never into a log. Empty when not signed in.
  virtual std::string SessionToken() const { return {}; }

  void authenticateDevice(const std::string& displayName, BackendCallback cb) {
    Request(proto::backend::op::kAuthenticateDevice,
            {{proto::backend::key::kDisplayName, displayName}}, std::move(cb));
  }
  // An unset flag is left out of the request, which differs from sending false: nullopt for both
  // sends the access token alone, while false for switchIfPossible adds that key with the value
  // false.
  void connectFacebook(const std::string& accessToken, std::optional<bool> doNotLinkToCurrentPlayer,
                       std::optional<bool> switchIfPossible, BackendCallback cb) {
    nlohmann::json a = {{proto::backend::key::kAccessToken, accessToken}};
    // Tests whether a value is present, not what it is, so an optional holding false still adds
    // its key.
    if (doNotLinkToCurrentPlayer)
      a[proto::backend::key::kDoNotLinkToCurrentPlayer] = *doNotLinkToCurrentPlayer;
    if (switchIfPossible)
      a[proto::backend::key::kSwitchIfPossible] = *switchIfPossible;
    Request(proto::backend::op::kConnectFacebook, std::move(a), std::move(cb));
  }
  void getAccountDetails(BackendCallback cb) {
    // Empty braces make a null JSON value here, not an empty object, so a transport must accept
    // null arguments.
    Request(proto::backend::op::kGetAccountDetails, {}, std::move(cb));
  }
  void logEvent(const std::string& eventKey, nlohmann::json attributes, BackendCallback cb) {
    // A braced list of pairs that each begin with a string becomes a JSON object; attributes is
    // nested in it as given, whatever its JSON type.
    Request(proto::backend::op::kLogEvent,
            {{proto::backend::key::kEventKey, eventKey},
             {proto::backend::key::kAttributes, std::move(attributes)}},
            std::move(cb));
  }
  void requestMatchmaking(const std::string& matchShortCode, const std::string& matchGroup,
                          int skill, std::optional<std::string> action, BackendCallback cb) {
    // Built as a variable, not inline, because action may still be added; skill travels as a JSON
    // number.
    nlohmann::json a = {{proto::backend::key::kMatchShortCode, matchShortCode},
                        {proto::backend::key::kMatchGroup, matchGroup},
                        {proto::backend::key::kSkill, skill}};
    if (action)
      a[proto::backend::key::kAction] = *action;
    Request(proto::backend::op::kRequestMatchmaking, std::move(a), std::move(cb));
  }
  void createChallenge(const std::string& challengeShortCode,
                       const std::vector<std::string>& usersToChallenge, int minPlayers,
                       int maxPlayers, const std::string& startTime, const std::string& endTime,
                       const std::string& challengeMessage, BackendCallback cb) {
    // The vector becomes a JSON array of strings, and an empty one stays an empty array. Times are
    // sent as the text given, with no conversion.
    Request(proto::backend::op::kCreateChallenge,
            {{proto::backend::key::kChallengeShortCode, challengeShortCode},
             {proto::backend::key::kUsersToChallenge, usersToChallenge},
             {proto::backend::key::kMinPlayers, minPlayers},
             {proto::backend::key::kMaxPlayers, maxPlayers},
             {proto::backend::key::kStartTime, startTime},
             {proto::backend::key::kEndTime, endTime},
             {proto::backend::key::kChallengeMessage, challengeMessage}},
            std::move(cb));
  }
  // Takes the id of one challenge instance, not the short code that createChallenge() and
  // listChallenges() send.
  void acceptChallenge(const std::string& id, BackendCallback cb) {
    Request(proto::backend::op::kAcceptChallenge, {{proto::backend::key::kChallengeInstanceId, id}},
            std::move(cb));
  }
  // The message key is sent even when the text is empty.
  void declineChallenge(const std::string& id, const std::string& message, BackendCallback cb) {
    Request(
        proto::backend::op::kDeclineChallenge,
        {{proto::backend::key::kChallengeInstanceId, id}, {proto::backend::key::kMessage, message}},
        std::move(cb));
  }
  // Same arguments as declineChallenge(); only the operation name tells the two apart.
  void withdrawChallenge(const std::string& id, const std::string& message, BackendCallback cb) {
    Request(
        proto::backend::op::kWithdrawChallenge,
        {{proto::backend::key::kChallengeInstanceId, id}, {proto::backend::key::kMessage, message}},
        std::move(cb));
  }
  void listChallenges(const std::string& shortCode, const std::string& state, BackendCallback cb) {
    Request(proto::backend::op::kListChallenges,
            {{proto::backend::key::kShortCode, shortCode}, {proto::backend::key::kState, state}},
            std::move(cb));
  }
  void listGameFriends(BackendCallback cb) {
    Request(proto::backend::op::kListGameFriends, {}, std::move(cb));
  }
  void registerPush(const std::string& pushId, const std::string& deviceOS, BackendCallback cb) {
    Request(proto::backend::op::kRegisterPush,
            {{proto::backend::key::kPushId, pushId}, {proto::backend::key::kDeviceOS, deviceOS}},
            std::move(cb));
  }
  // An ordinary request whose answer still comes through Poll(), unlike disconnect(), which takes
  // no callback.
  void endSession(BackendCallback cb) {
    Request(proto::backend::op::kEndSession, {}, std::move(cb));
  }

  // Notifications, each with the notification's JSON object.
  Signal<const nlohmann::json&> onMatchFound, onMatchUpdated, onMatchNotFound, onChallengeIssued,
      onChallengeAccepted, onChallengeDeclined, onChallengeStarted, onChallengeExpired,
      onChallengeWithdrawn, onScriptMessage;
  // Reports every change of availability.
  Signal<bool> isAvailable;

  // For transports: routes a pushed notification by its name. Unknown names
  // are ignored.
  void Notify(const std::string& name, const nlohmann::json& data) {
    // The null test is what drops unknown names. Emit() calls a copy of the handler list, so a
    // handler may remove itself; data is passed by reference, so a handler that keeps it must copy
    // it.
    if (auto* s = SignalFor(name))
      s->Emit(data);
  }
  // The pointer refers to a member of this object and is valid only while the service lives. A new
  // notification needs both a signal member and a branch here, or Notify() drops it.
  Signal<const nlohmann::json&>* SignalFor(const std::string& name) {
    if (name == proto::backend::notify::kOnMatchFound)
      return &onMatchFound;
    if (name == proto::backend::notify::kOnMatchUpdated)
      return &onMatchUpdated;
    if (name == proto::backend::notify::kOnMatchNotFound)
      return &onMatchNotFound;
    if (name == proto::backend::notify::kOnChallengeIssued)
      return &onChallengeIssued;
    if (name == proto::backend::notify::kOnChallengeAccepted)
      return &onChallengeAccepted;
    if (name == proto::backend::notify::kOnChallengeDeclined)
      return &onChallengeDeclined;
    if (name == proto::backend::notify::kOnChallengeStarted)
      return &onChallengeStarted;
    if (name == proto::backend::notify::kOnChallengeExpired)
      return &onChallengeExpired;
    if (name == proto::backend::notify::kOnChallengeWithdrawn)
      return &onChallengeWithdrawn;
    if (name == proto::backend::notify::kOnScriptMessage)
      return &onScriptMessage;
    return nullptr;
  }
};

}  // namespace qv
