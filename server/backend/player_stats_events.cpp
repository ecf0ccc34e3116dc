// The custom events that keep a player's statistics: "loadPlayerStats",
// "savePlayerStats" and "loadOtherPlayerStats".

#include <spdlog/spdlog.h>

#include <array>
#include <limits>

#include "qv/protocol/backend_names.h"
#include "qv/server/backend/backend.h"

namespace qv::server {

using nlohmann::json;

// Stands in wherever LoadStats has nothing for a player, in both load events below. The fields not
// set here keep the defaults of PlayerStats.
PlayerStats StartingStats() {
  PlayerStats s;
  s.level = 1;
  s.coins = 25;
  s.divisor = 50;
  return s;
}

namespace {

// The save attributes and the fields they fill, in the game's order.
struct StatField {
  // The key as it stands in the attributes of a save, spelling included; changing it breaks the
  // match with what the game sends.
  const char* attribute;
  int32_t PlayerStats::*field;
};
// The order decides which error is reported when several attributes are bad. The size must match
// the number of entries: a larger one would leave an entry with a null attribute, which ReadStats
// would then look up.
constexpr std::array<StatField, 10> kStatFields{{
    {"gamePlayed", &PlayerStats::gamePlayed},
    {"gameWon", &PlayerStats::gameWon},
    {"level", &PlayerStats::level},
    {"highScore", &PlayerStats::highScore},
    {"bestWinStreak", &PlayerStats::bestWinStreak},
    {"achivementUnlocked", &PlayerStats::achivementUnlocked},
    {"coins", &PlayerStats::coins},
    {"stars", &PlayerStats::stars},
    {"tempStars", &PlayerStats::tempStars},
    {"divisor", &PlayerStats::divisor},
}};

// The keys are not those of kStatFields: what a save sends as "coins" comes back as "playerCoins",
// while "divisor" is the same both ways. A new statistic therefore needs an entry in both places.
json PlayerData(const std::string& userId, const PlayerStats& s) {
  return {{proto::backend::key::kPlayerId, userId},
          {"playerGamePlayed", s.gamePlayed},
          {"playerGameWon", s.gameWon},
          {proto::backend::key::kPlayerLevel, s.level},
          {"playerHighScore", s.highScore},
          {"playerBestWinStreak", s.bestWinStreak},
          {"playerAchivementUnlocked", s.achivementUnlocked},
          {"playerCoins", s.coins},
          {"playerStars", s.stars},
          {"playerTempStars", s.tempStars},
          {"divisor", s.divisor}};
}

// Reads the ten numbers; the first one missing or not a 32-bit whole number
// is named in the error.
std::optional<std::string> ReadStats(const json& attributes, PlayerStats& out) {
  // Stops at the first bad attribute with the earlier fields already written, so out is complete
  // only when nullopt comes back.
  for (const StatField& f : kStatFields) {
    auto it = attributes.find(f.attribute);
    if (it == attributes.end())
      return std::string("missing ") + f.attribute;
    bool whole = it->is_number_integer() || it->is_number_unsigned();
    // Must come before the signed read below: 18446744073709551615 would turn into -1 there and
    // pass the range check.
    if (whole && it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      whole = false;
    }
    // is_number_integer is true for unsigned numbers too, so those that passed the check above
    // come through here again, unharmed. For negative ones this is the only range check:
    // -2147483648 passes, -2147483649 does not.
    if (whole && it->is_number_integer()) {
      int64_t v = it->get<int64_t>();
      whole = v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
    }
    if (!whole)
      return std::string(f.attribute) + " must be a 32-bit whole number";
    out.*f.field = static_cast<int32_t>(it->get<int64_t>());
  }
  return std::nullopt;
}

}  // namespace

void BackendCore::InstallPlayerStatsEvents() {
  RegisterEvent(proto::backend::event::kLoadPlayerStats, [this](const EventCall& ev, Reply reply) {
    // Copied, since ev is only a reference and the job below should not depend on how long it
    // lives.
    std::string userId = ev.userId;
    WithStorage(
        userId,
        [userId](qv::server::Storage& s) -> Result {
          // A player without saved statistics is answered with level 1, 25 coins and divisor 50;
          // this handler does not store them.
          PlayerStats stats = s.LoadStats(userId).value_or(StartingStats());
          return Result::Ok({{proto::backend::key::kPlayerData, PlayerData(userId, stats)}});
        },
        std::move(reply), /*loadsStats=*/true);
  });

  RegisterEvent(proto::backend::event::kSavePlayerStats, [this](const EventCall& ev, Reply reply) {
    PlayerStats stats;
    // A bad save is answered at once and never reaches the queue, so no part of it is stored.
    if (auto bad = ReadStats(ev.attributes, stats)) {
      reply(Result::Fail(errc::kBadArgs, *bad));
      return;
    }
    // The answer waits for the group commit that carries this save.
    storage_.SubmitSave(
        ev.userId, stats, [this, reply = std::move(reply)](StorageWorker::Outcome o) {
          // The worker calls this back on one of its own threads when it runs threaded, so the
          // reply is handed to post_ instead of being made here. PostAnswer can also gather the
          // answers of one group into a single post.
          StorageWorker::PostAnswer(post_, [reply, o] {
            switch (o) {
              case StorageWorker::Outcome::kCommitted:
                reply(Result::Ok());
                break;
              case StorageWorker::Outcome::kUnavailable:
              case StorageWorker::Outcome::kTimedOut:
                // The storage is out of reach or too slow for now: worth another try.
                reply(Result::Fail(errc::kUnavailable, "statistics not saved, try again"));
                break;
              // Covers kFailed, which also comes back when the commit went through but the player
              // is not known, or when the commit could not be synced to disk.
              default:
                reply(Result::Fail(errc::kInternal, "statistics not saved"));
            }
          });
        });
  });

  RegisterEvent(proto::backend::event::kLoadOtherPlayerStats,
                [this](const EventCall& ev, Reply reply) {
                  auto id = ev.attributes.find(proto::backend::key::kPlayerId);
                  // The length is read through a reference, so an id of more than 128 bytes is
                  // refused before it is copied.
                  if (id == ev.attributes.end() || !id->is_string() ||
                      id->get_ref<const std::string&>().size() > 128) {
                    reply(Result::Fail(errc::kBadArgs, "playerID must be a text"));
                    return;
                  }
                  std::string other = id->get<std::string>();
                  // The key is the player looked up, not the one who asks.
                  WithStorage(
                      other,
                      [other](qv::server::Storage& s) -> Result {
                        // Has to come before the load: with the fallback to StartingStats, an id
                        // without an account would otherwise be answered as a level 1 player.
                        if (!s.FindAccount(other))
                          return Result::Fail(errc::kNotFound, "no such player");
                        PlayerStats stats = s.LoadStats(other).value_or(StartingStats());
                        // Only the level is passed on; coins, stars and the other statistics of
                        // that player are left out of the answer.
                        return Result::Ok({{proto::backend::key::kOtherPlayerData,
                                            {{proto::backend::key::kPlayerLevel, stats.level}}}});
                      },
                      std::move(reply));
                });
}

}  // namespace qv::server
