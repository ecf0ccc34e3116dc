#pragma once
// The backend's protocol as the game, the server, the bots and the benches
// all speak it: the message envelope, the op and custom event names, their
// argument and answer keys, the notifications and the error codes. The
// texts are the wire format (misspellings included) and never change once
// shipped; docs/backend-protocol.md lists what each one carries. Plain C
// texts, as they mostly meet std::string and JSON keys.

namespace qv::proto::backend {

// The envelope. Request: {kId, kOp, kArgs}. Answer: {kId, kError (bool),
// kErrors {kCode, kMessage}, kResponse}. Notification: {kNotify, kData}.
namespace msg {
inline constexpr const char* kId = "id";
inline constexpr const char* kOp = "op";
inline constexpr const char* kArgs = "args";
inline constexpr const char* kError = "error";
inline constexpr const char* kErrors = "errors";
inline constexpr const char* kCode = "code";
inline constexpr const char* kMessage = "message";
inline constexpr const char* kResponse = "response";
inline constexpr const char* kNotify = "notify";
inline constexpr const char* kData = "data";
}  // namespace msg

// Op names.
namespace op {
inline constexpr const char* kAuthenticateDevice = "authenticateDevice";
inline constexpr const char* kResumeSession = "resumeSession";
inline constexpr const char* kConnectFacebook = "connectFacebook";
inline constexpr const char* kGetAccountDetails = "getAccountDetails";
inline constexpr const char* kLogEvent = "logEvent";
inline constexpr const char* kEndSession = "endSession";
inline constexpr const char* kCurrentMatch = "currentMatch";
inline constexpr const char* kListGameFriends = "listGameFriends";
inline constexpr const char* kRequestMatchmaking = "requestMatchmaking";
inline constexpr const char* kCreateChallenge = "createChallenge";
inline constexpr const char* kAcceptChallenge = "acceptChallenge";
inline constexpr const char* kDeclineChallenge = "declineChallenge";
inline constexpr const char* kWithdrawChallenge = "withdrawChallenge";
inline constexpr const char* kListChallenges = "listChallenges";
inline constexpr const char* kRegisterPush = "registerPush";
}  // namespace op

// Custom event keys of logEvent (its eventKey).
namespace event {
inline constexpr const char* kLoadPlayerStats = "loadPlayerStats";
inline constexpr const char* kSavePlayerStats = "savePlayerStats";
inline constexpr const char* kLoadOtherPlayerStats = "loadOtherPlayerStats";
inline constexpr const char* kRtMatch = "rt_match";
inline constexpr const char* kCreateBot = "createBot";
inline constexpr const char* kNotification = "Notification";
}  // namespace event

// The keys of the ops' arguments, the events' attributes and the answers;
// one name where an argument and an answer share a key.
namespace key {
// authenticateDevice, resumeSession, connectFacebook
inline constexpr const char* kDisplayName = "displayName";
inline constexpr const char* kDeviceId = "deviceId";
inline constexpr const char* kDeviceSecret = "deviceSecret";
inline constexpr const char* kSessionToken = "sessionToken";
inline constexpr const char* kAccessToken = "accessToken";
inline constexpr const char* kDoNotLinkToCurrentPlayer = "doNotLinkToCurrentPlayer";
inline constexpr const char* kSwitchIfPossible = "switchIfPossible";
// logEvent
inline constexpr const char* kEventKey = "eventKey";
inline constexpr const char* kAttributes = "attributes";
// requestMatchmaking
inline constexpr const char* kMatchShortCode = "matchShortCode";
inline constexpr const char* kMatchGroup = "matchGroup";
inline constexpr const char* kSkill = "skill";
inline constexpr const char* kAction = "action";
// createChallenge and the other challenge ops
inline constexpr const char* kChallengeShortCode = "challengeShortCode";
inline constexpr const char* kUsersToChallenge = "usersToChallenge";
inline constexpr const char* kMinPlayers = "minPlayers";
inline constexpr const char* kMaxPlayers = "maxPlayers";
inline constexpr const char* kStartTime = "startTime";
inline constexpr const char* kEndTime = "endTime";
inline constexpr const char* kChallengeMessage = "challengeMessage";
inline constexpr const char* kChallengeInstanceId = "challengeInstanceId";
inline constexpr const char* kMessage = "message";
inline constexpr const char* kShortCode = "shortCode";
inline constexpr const char* kState = "state";
// registerPush
inline constexpr const char* kPushId = "pushId";
inline constexpr const char* kDeviceOS = "deviceOS";
// event rt_match
inline constexpr const char* kUsersId = "users_id";
inline constexpr const char* kRoundMain = "round_main";
// event createBot
inline constexpr const char* kBotNo = "bot_no";
inline constexpr const char* kMatchGp = "match_gp";
// event Notification
inline constexpr const char* kPlayers = "players";
// event loadOtherPlayerStats
inline constexpr const char* kPlayerId = "playerID";
// answers
inline constexpr const char* kUserId = "userId";
inline constexpr const char* kNewPlayer = "newPlayer";
inline constexpr const char* kExternalIds = "externalIds";
inline constexpr const char* kScriptData = "scriptData";  // logEvent
inline constexpr const char* kMatch = "match";            // currentMatch
inline constexpr const char* kFriends = "friends";        // listGameFriends
inline constexpr const char* kChallengeInstances = "challengeInstances";
// scriptData of loadPlayerStats and loadOtherPlayerStats
inline constexpr const char* kPlayerData = "player_Data";
inline constexpr const char* kOtherPlayerData = "otherPlayer_Data";
inline constexpr const char* kPlayerLevel = "playerLevel";
// onMatchFound, onMatchUpdated and currentMatch's match: {kMatchId, kHost,
// kPort, kAccessToken, kParticipants [{kParticipantId, kDisplayName,
// kPeerId, kOnline, kExternalIds}], kGroup}; onMatchUpdated also
// kRemovedPlayers
inline constexpr const char* kMatchId = "matchId";
inline constexpr const char* kHost = "host";
inline constexpr const char* kPort = "port";
inline constexpr const char* kParticipants = "participants";
inline constexpr const char* kParticipantId = "id";
inline constexpr const char* kPeerId = "peerId";
inline constexpr const char* kOnline = "online";
inline constexpr const char* kGroup = "group";
inline constexpr const char* kRemovedPlayers = "removedPlayers";
// externalIds: the social network's id of a player
inline constexpr const char* kFacebookId = "FB";
// onScriptMessage: {kScriptMessage: {kAlert, kSender}, kExtCode}
inline constexpr const char* kScriptMessage = "data";
inline constexpr const char* kAlert = "Alert";
inline constexpr const char* kSender = "sender";
inline constexpr const char* kExtCode = "extCode";
}  // namespace key

// Values some arguments take.
namespace value {
inline constexpr const char* kRandomMatchmaking = "random_matchmaking";  // matchShortCode
inline constexpr const char* kCancel = "cancel";                         // action
inline constexpr const char* kChallengeShortCode = "RT_Challenge";
inline constexpr const char* kReceived = "RECEIVED";  // listChallenges state
// The Notification event's messages, spelt as the devices send them.
inline constexpr const char* kGameStarted = "Game Starded";
inline constexpr const char* kGameStopped = "Game Stoped";
}  // namespace value

// Notification names.
namespace notify {
inline constexpr const char* kOnMatchFound = "onMatchFound";
inline constexpr const char* kOnMatchUpdated = "onMatchUpdated";
inline constexpr const char* kOnMatchNotFound = "onMatchNotFound";
inline constexpr const char* kOnChallengeIssued = "onChallengeIssued";
inline constexpr const char* kOnChallengeAccepted = "onChallengeAccepted";
inline constexpr const char* kOnChallengeDeclined = "onChallengeDeclined";
inline constexpr const char* kOnChallengeStarted = "onChallengeStarted";
inline constexpr const char* kOnChallengeExpired = "onChallengeExpired";
inline constexpr const char* kOnChallengeWithdrawn = "onChallengeWithdrawn";
inline constexpr const char* kOnScriptMessage = "onScriptMessage";
}  // namespace notify

// Error codes of an answer's errors.code.
namespace errc {
inline constexpr const char* kBadRequest = "BADREQUEST";        // not JSON, no id, bad shape
inline constexpr const char* kUnknownOp = "UNKNOWNOP";          // op we do not offer
inline constexpr const char* kUnknownEvent = "UNKNOWNEVENT";    // logEvent key we do not serve
inline constexpr const char* kBadArgs = "BADARGS";              // missing or mistyped argument
inline constexpr const char* kNotAuthorized = "NOTAUTHORIZED";  // sign in first
inline constexpr const char* kDenied = "DENIED";                // wrong device secret, bad token
inline constexpr const char* kNotFound = "NOTFOUND";            // no such player
inline constexpr const char* kRateLimited = "RATELIMITED";      // slow down
inline constexpr const char* kUnavailable = "UNAVAILABLE";      // not offered by this server
inline constexpr const char* kInternal = "INTERNAL";            // our fault
inline constexpr const char* kClosed = "CLOSED";                // challenge expired or withdrawn
inline constexpr const char* kAnswered = "ANSWERED";            // challenge already answered
}  // namespace errc

}  // namespace qv::proto::backend
