#pragma once
// What each scripted player does: its match language, its answers for a
// round letter, whether it presses stop, how it votes and whether it leaves.
// Read from the bot's script file (docs/quorvela-bot.md).

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/protocol/categories.h"

namespace qv::bot {

// The categories by name, in their order; a script's answers are keyed by them.
inline const std::vector<std::string> kCategoryNames = [] {
  std::vector<std::string> names;
  for (const proto::Category& c : proto::kCategories)
    names.emplace_back(c.name);
  return names;
}();

enum class VotePolicy { kAllTrue, kAllFalse, kRandom, kTrueUnlessEmpty, kNone };

// "allTrue", "allFalse", "random", "trueUnlessEmpty", "none" (casts no vote);
// nullopt for anything else.
std::optional<VotePolicy> ParseVotePolicy(const std::string& text);
std::string VotePolicyName(VotePolicy policy);

// Where in a round a player walks out. kNone stays to the end.
// kWaiting presses back on the waiting screen, once the roster shows
// leaveAtRoster players.
enum class LeavePoint { kNone, kWaiting, kTyping, kVoting };
// How: "menu" presses back and confirms the match-exit popup, as a person
// leaving on purpose; "quit" drops the client at once, as a killed app.
enum class LeaveHow { kMenu, kQuit };

// One category's answer: a word as written, "auto" (a word of the small list
// that begins with the letter), or the empty text (the field left empty).
struct AnswerRule {
  bool automatic = true;
  std::string word;
};

// A friend challenge the player hosts: whom it invites (client indexes of the
// run, or user ids), when it starts the match ("answered": once every
// invited friend has accepted or declined; "expired": once the challenge has
// ended; "created": the host only sends the challenge and is done;
// "answers": it is done once every friend answered), and whether it leaves once some friends have
// accepted.
struct HostScript {
  std::vector<nlohmann::json> invite;
  std::string startWhen = "answered";
  int leaveAtAccepted = -1;  // >= 1: close and confirm leaving at this many accepted
};

// How an invited player answers an invitation: "accept", "decline", or
// "expire" (the countdown runs out).
enum class InviteAnswer { kNone, kAccept, kDecline, kExpire };

struct ClientScript {
  std::string language = "English";  // match language: "English" or "Arabic"
  // Per round letter ("A", "ب"), then "*" for any letter; each holds a rule
  // per category. A missing category is "auto".
  std::map<std::string, std::map<std::string, AnswerRule>> answers;
  // Which word of the letter's list "auto" takes for the first category (the
  // next categories take the next words). None: the client's index, so that
  // the players of one run give different words; two clients with the same
  // offset give the same words.
  std::optional<int> autoOffset;
  // Five distinct made-up answers that begin with the letter (the letter and a
  // random tail), so that no bot gives the same word and the player keeps
  // winning. Wins over "answers".
  bool strong = false;
  bool stop = false;  // press stop once the answers are typed
  double stopAfterSeconds = 0.5;
  std::optional<VotePolicy> votes;  // none: the run's policy
  uint64_t voteSeed = 1;
  LeavePoint leave = LeavePoint::kNone;
  int leaveAtRoster = 1;  // with leave "waiting"
  LeaveHow leaveHow = LeaveHow::kMenu;
  // Where the player's network goes away for cutSeconds (real seconds), as a
  // phone losing its connection: kTyping once its answers are typed,
  // kVoting once it has voted in the first vote step. The device is expected
  // to come back into the round by itself.
  LeavePoint cut = LeavePoint::kNone;
  double cutSeconds = 1;
  // Where the device stops running its frames for stallSeconds (real
  // seconds), stallAfterSeconds (game seconds) after that point: a phone
  // too busy to run the game. Its network stays, but nothing reads or
  // answers it, so the relay may give the connection up meanwhile.
  LeavePoint stall = LeavePoint::kNone;
  double stallSeconds = 1;
  double stallAfterSeconds = 0;
  // With leaveHow "quit": the app is started again after this many real
  // seconds (same profile, so the same player) and takes the offer to go
  // back into its match. 0: it stays gone.
  double restartAfterSeconds = 0;
  // This client is a second device of the player of client twinOf (its
  // profile): it starts once that player has typed its answers, takes the
  // offer to go into the running match and plays it to the end. With
  // twinAt kVoting it starts once that player has voted in the first vote
  // step instead, so that it takes over a seat whose votes of the step on
  // screen are already in.
  std::optional<int> twinOf;
  LeavePoint twinAt = LeavePoint::kTyping;
  // ...and this many real seconds after that.
  double twinAfterSeconds = 0;
  // Log in with this account of the development social network instead of
  // as a guest.
  std::string social;
  std::optional<HostScript> host;
  InviteAnswer answer = InviteAnswer::kNone;
  // Only log in (and register for push), then finish.
  bool loginOnly = false;
  // Before anything else, save these coins as the player's (a test's setup).
  std::optional<int> setCoins;
};

struct ScriptFile {
  std::vector<ClientScript> clients;
  // Clients beyond the list play the last entry (or the default script).
  ClientScript For(size_t index) const;
};

// Parses a script; on failure returns nullopt and says why in error.
std::optional<ScriptFile> ParseScript(const nlohmann::json& doc, std::string& error);

// The answers a player types for a letter in its language. Empty texts are
// fields left empty.
std::vector<std::string> AnswersFor(const ClientScript& script, const std::string& letter,
                                    int clientIndex);

// Five distinct answers for the letter: the letter followed by a random tail
// of lowercase letters (English) or Arabic letters, drawn from random.
std::vector<std::string> StrongAnswers(const std::string& letter, std::mt19937_64& random);

// A word of the built-in list that begins with letter (English capitals, or
// an Arabic letter), chosen by n; empty when the list has none for it.
std::string AutoWord(const std::string& letter, size_t n);

}  // namespace qv::bot
