#pragma once
// The records of one device's view of a match. Plain classes with public
// fields, always held through std::shared_ptr: a seat's PlayerData points at
// the very RTPlayer the session's player list holds, so points written through
// one are seen through the other.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/platform/picture.h"

namespace qv {

// A text that may be missing: an answer stays null until its seat's answers
// arrive, and an answer that did arrive may be the empty string.
using NullableString = std::optional<std::string>;

class VotesOutput {
 public:
  int UpVotes = 0;
  int DownVotes = 0;
};

class RTPlayer {
 public:
  std::string Name;
  NullableString UserId;
  int peerId = 0;
  bool isFb = false;
  bool isOnline = false;
  Picture ProfilePic;
  int points = 0;
  int level = 0;
  std::string DisplayName;
};

// A bot's account name begins with "bot"; a shorter name is a person's.
inline bool IsBotName(const std::string& name) {
  return name.size() >= 3 && name.compare(0, 3, "bot") == 0;
}

class PlayerData {
 public:
  // An empty player until seats are assigned; null when no session player
  // has the seat.
  std::shared_ptr<qv::RTPlayer> RTPlayer = std::make_shared<qv::RTPlayer>();
  NullableString Alphabet;
  NullableString Human;
  std::shared_ptr<VotesOutput> HumanVotes = std::make_shared<VotesOutput>();
  NullableString Animal;
  std::shared_ptr<VotesOutput> AnimalVotes = std::make_shared<VotesOutput>();
  NullableString Plant;
  std::shared_ptr<VotesOutput> PlantVotes = std::make_shared<VotesOutput>();
  NullableString Thing;
  std::shared_ptr<VotesOutput> ThingVotes = std::make_shared<VotesOutput>();
  NullableString Country;
  std::shared_ptr<VotesOutput> CountryVotes = std::make_shared<VotesOutput>();
  int Points = 0;
  int Votes = 0;
};

inline constexpr int kSeatsPerRound = 6;

class Round {
 public:
  explicit Round(NullableString roundCount) : RoundCount(std::move(roundCount)) {
    for (int i = 0; i < kSeatsPerRound; ++i)
      PlayersData.push_back(std::make_shared<PlayerData>());
  }
  NullableString RoundCount;
  std::vector<std::shared_ptr<PlayerData>> PlayersData;
};

class RTSessionInfo {
 public:
  std::string hostURL;
  // Lives in memory only: it admits this device to the match's relay.
  std::string acccessToken;
  int portID = 0;
  std::string matchID;
  std::vector<std::shared_ptr<qv::RTPlayer>> rtPlayerList;
};

// One letter's accepted first characters (scene data).
class Alphabets {
 public:
  std::string Name;
  std::vector<std::string> Types;
};

}  // namespace qv
