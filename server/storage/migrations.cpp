// The schema, in the order it grew. Both databases apply the same steps; the
// texts differ only where the dialects do (SQLite's STRICT tables take
// INTEGER for every whole number, PostgreSQL wants BIGINT for milliseconds).
//
// Tables:
//   schema_version  one row per applied step: version, applied_at_ms.
//   accounts        user_id (20 hex characters: the creation time, then random
//                   bits), display_name as typed,
//                   is_bot (0/1), created_at_ms. Bot names are unique among
//                   bots; guests may share a name.
//   devices         device_id -> user_id and the hash of the device's secret
//                   (never the secret).
//   external_ids    (provider, external_id) -> user_id, e.g. ("FB", social id);
//                   one id per provider and account, one account per id.
//   sessions        token_hash (never the token) -> user_id, created_at_ms,
//                   expires_at_ms; indexed by expiry for the purge.
//   player_stats    user_id -> the ten numbers the game saves, updated_at_ms.
//                   No row until the first save.
//   challenges      challenge_id (random hex) -> short_code, challenger_id,
//                   message (the match language), min/max players,
//                   created/start/end instants in ms (server clock), state
//                   RUNNING / WITHDRAWN / EXPIRED; indexed by state and end
//                   for the expiry after a restart.
//   challenge_players  (challenge_id, user_id) -> state INVITED / ACCEPTED /
//                   DECLINED, position (the order of invitation).
//   push_devices    (user_id, device_key) -> push_id (unique), device_os,
//                   updated_at_ms.
//   word_uploads    every played word a device uploaded, as sent: language
//                   (0/1), category, letter, word, its shared form word_key,
//                   the votes, the uploading account (NULL: anonymous).
//   word_votes      one row per account and word (language, category,
//                   letter, word_key): that account's latest votes, so an
//                   account counts once however often it uploads a word.
//   learned_words   words the players' votes taught the bots; removed = 1
//                   when an operator took one out (it is not learned again).
//   played_letters  (user_id, language, letter): the letters a player was given
//                   in their current match; cleared when a new match starts.
// Rows of devices, external_ids, sessions, player_stats, challenge_players,
// push_devices and played_letters go with their account; a challenge goes
// with its challenger.

#include "qv/server/storage/storage_common.h"

namespace qv::server::detail {
namespace {

constexpr Migration kMigrations[] = {
    {1, "accounts, devices and external ids",
     R"sql(
CREATE TABLE accounts (
  user_id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  is_bot INTEGER NOT NULL CHECK (is_bot IN (0, 1)),
  created_at_ms INTEGER NOT NULL
) STRICT;
CREATE INDEX accounts_by_name ON accounts (display_name);
CREATE UNIQUE INDEX accounts_bot_names ON accounts (display_name) WHERE is_bot = 1;
CREATE TABLE devices (
  device_id TEXT PRIMARY KEY,
  secret_hash TEXT NOT NULL,
  user_id TEXT NOT NULL REFERENCES accounts (user_id) ON DELETE CASCADE
) STRICT;
CREATE INDEX devices_by_user ON devices (user_id);
CREATE TABLE external_ids (
  provider TEXT NOT NULL,
  external_id TEXT NOT NULL,
  user_id TEXT NOT NULL REFERENCES accounts (user_id) ON DELETE CASCADE,
  PRIMARY KEY (provider, external_id),
  UNIQUE (user_id, provider)
) STRICT;
)sql",
     R"sql(
CREATE TABLE accounts (
  user_id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  is_bot INTEGER NOT NULL CHECK (is_bot IN (0, 1)),
  created_at_ms BIGINT NOT NULL
);
CREATE INDEX accounts_by_name ON accounts (display_name);
CREATE UNIQUE INDEX accounts_bot_names ON accounts (display_name) WHERE is_bot = 1;
CREATE TABLE devices (
  device_id TEXT PRIMARY KEY,
  secret_hash TEXT NOT NULL,
  user_id TEXT NOT NULL REFERENCES accounts (user_id) ON DELETE CASCADE
);
CREATE INDEX devices_by_user ON devices (user_id);
CREATE TABLE external_ids (
  provider TEXT NOT NULL,
  external_id TEXT NOT NULL,
  user_id TEXT NOT NULL REFERENCES accounts (user_id) ON DELETE CASCADE,
  PRIMARY KEY (provider, external_id),
  UNIQUE (user_id, provider)
);
)sql"},
    {2, "sessions",
     R"sql(
CREATE TABLE sessions (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES accounts (user_id) ON DELETE CASCADE,
  created_at_ms INTEGER NOT NULL,
  expires_at_ms INTEGER NOT NULL
) STRICT;
CREATE INDEX sessions_by_expiry ON sessions (expires_at_ms);
CREATE INDEX sessions_by_user ON sessions (user_id);
)sql",
     R"sql(
CREATE TABLE sessions (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES accounts (user_id) ON DELETE CASCADE,
  created_at_ms BIGINT NOT NULL,
  expires_at_ms BIGINT NOT NULL
);
CREATE INDEX sessions_by_expiry ON sessions (expires_at_ms);
CREATE INDEX sessions_by_user ON sessions (user_id);
)sql"},
    {3, "player statistics",
     R"sql(
CREATE TABLE player_stats (
  user_id TEXT PRIMARY KEY REFERENCES accounts (user_id) ON DELETE CASCADE,
  game_played INTEGER NOT NULL,
  game_won INTEGER NOT NULL,
  level INTEGER NOT NULL,
  high_score INTEGER NOT NULL,
  best_win_streak INTEGER NOT NULL,
  achivement_unlocked INTEGER NOT NULL,
  coins INTEGER NOT NULL,
  stars INTEGER NOT NULL,
  temp_stars INTEGER NOT NULL,
  divisor INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
) STRICT;
)sql",
     R"sql(
CREATE TABLE player_stats (
  user_id TEXT PRIMARY KEY REFERENCES accounts (user_id) ON DELETE CASCADE,
  game_played INTEGER NOT NULL,
  game_won INTEGER NOT NULL,
  level INTEGER NOT NULL,
  high_score INTEGER NOT NULL,
  best_win_streak INTEGER NOT NULL,
  achivement_unlocked INTEGER NOT NULL,
  coins INTEGER NOT NULL,
  stars INTEGER NOT NULL,
  temp_stars INTEGER NOT NULL,
  divisor INTEGER NOT NULL,
  updated_at_ms BIGINT NOT NULL
);
)sql"},
    {4, "friend challenges",
     R"sql(
CREATE TABLE challenges (
  challenge_id TEXT PRIMARY KEY,
  short_code TEXT NOT NULL,
  challenger_id TEXT NOT NULL REFERENCES accounts (user_id) ON DELETE CASCADE,
  message TEXT NOT NULL,
  min_players INTEGER NOT NULL,
  max_players INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL,
  start_at_ms INTEGER NOT NULL,
  end_at_ms INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('RUNNING', 'WITHDRAWN', 'EXPIRED'))
) STRICT;
CREATE INDEX challenges_by_state ON challenges (state, end_at_ms);
CREATE TABLE challenge_players (
  challenge_id TEXT NOT NULL REFERENCES challenges (challenge_id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES accounts (user_id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('INVITED', 'ACCEPTED', 'DECLINED')),
  PRIMARY KEY (challenge_id, user_id)
) STRICT;
CREATE INDEX challenge_players_by_user ON challenge_players (user_id);
)sql",
     R"sql(
CREATE TABLE challenges (
  challenge_id TEXT PRIMARY KEY,
  short_code TEXT NOT NULL,
  challenger_id TEXT NOT NULL REFERENCES accounts (user_id) ON DELETE CASCADE,
  message TEXT NOT NULL,
  min_players INTEGER NOT NULL,
  max_players INTEGER NOT NULL,
  created_at_ms BIGINT NOT NULL,
  start_at_ms BIGINT NOT NULL,
  end_at_ms BIGINT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('RUNNING', 'WITHDRAWN', 'EXPIRED'))
);
CREATE INDEX challenges_by_state ON challenges (state, end_at_ms);
CREATE TABLE challenge_players (
  challenge_id TEXT NOT NULL REFERENCES challenges (challenge_id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES accounts (user_id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('INVITED', 'ACCEPTED', 'DECLINED')),
  PRIMARY KEY (challenge_id, user_id)
);
CREATE INDEX challenge_players_by_user ON challenge_players (user_id);
)sql"},
    {5, "push registrations",
     R"sql(
CREATE TABLE push_devices (
  user_id TEXT NOT NULL REFERENCES accounts (user_id) ON DELETE CASCADE,
  device_key TEXT NOT NULL,
  push_id TEXT NOT NULL UNIQUE,
  device_os TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (user_id, device_key)
) STRICT;
)sql",
     R"sql(
CREATE TABLE push_devices (
  user_id TEXT NOT NULL REFERENCES accounts (user_id) ON DELETE CASCADE,
  device_key TEXT NOT NULL,
  push_id TEXT NOT NULL UNIQUE,
  device_os TEXT NOT NULL,
  updated_at_ms BIGINT NOT NULL,
  PRIMARY KEY (user_id, device_key)
);
)sql"},
    {6, "word uploads",
     R"sql(
CREATE TABLE word_uploads (
  id INTEGER PRIMARY KEY,
  language INTEGER NOT NULL,
  category TEXT NOT NULL,
  letter TEXT NOT NULL,
  word TEXT NOT NULL,
  word_key TEXT NOT NULL,
  up_votes INTEGER NOT NULL,
  down_votes INTEGER NOT NULL,
  user_id TEXT REFERENCES accounts (user_id) ON DELETE SET NULL,
  created_at_ms INTEGER NOT NULL
) STRICT;
)sql",
     R"sql(
CREATE TABLE word_uploads (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  language INTEGER NOT NULL,
  category TEXT NOT NULL,
  letter TEXT NOT NULL,
  word TEXT NOT NULL,
  word_key TEXT NOT NULL,
  up_votes INTEGER NOT NULL,
  down_votes INTEGER NOT NULL,
  user_id TEXT REFERENCES accounts (user_id) ON DELETE SET NULL,
  created_at_ms BIGINT NOT NULL
);
)sql"},
    {7, "votes per account and word, learned words",
     R"sql(
CREATE TABLE word_votes (
  language INTEGER NOT NULL,
  category TEXT NOT NULL,
  letter TEXT NOT NULL,
  word_key TEXT NOT NULL,
  user_id TEXT NOT NULL REFERENCES accounts (user_id) ON DELETE CASCADE,
  word TEXT NOT NULL,
  up_votes INTEGER NOT NULL,
  down_votes INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (language, category, letter, word_key, user_id)
) STRICT;
CREATE TABLE learned_words (
  language INTEGER NOT NULL,
  category TEXT NOT NULL,
  letter TEXT NOT NULL,
  word_key TEXT NOT NULL,
  word TEXT NOT NULL,
  learned_at_ms INTEGER NOT NULL,
  removed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (language, category, letter, word_key)
) STRICT;
)sql",
     R"sql(
CREATE TABLE word_votes (
  language INTEGER NOT NULL,
  category TEXT NOT NULL,
  letter TEXT NOT NULL,
  word_key TEXT NOT NULL,
  user_id TEXT NOT NULL REFERENCES accounts (user_id) ON DELETE CASCADE,
  word TEXT NOT NULL,
  up_votes INTEGER NOT NULL,
  down_votes INTEGER NOT NULL,
  updated_at_ms BIGINT NOT NULL,
  PRIMARY KEY (language, category, letter, word_key, user_id)
);
CREATE TABLE learned_words (
  language INTEGER NOT NULL,
  category TEXT NOT NULL,
  letter TEXT NOT NULL,
  word_key TEXT NOT NULL,
  word TEXT NOT NULL,
  learned_at_ms BIGINT NOT NULL,
  removed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (language, category, letter, word_key)
);
)sql"},
    {10, "letters played in the current match",
     R"sql(
CREATE TABLE played_letters (
  user_id TEXT NOT NULL REFERENCES accounts (user_id) ON DELETE CASCADE,
  language INTEGER NOT NULL,
  letter INTEGER NOT NULL,
  PRIMARY KEY (user_id, language, letter)
) STRICT;
)sql",
     R"sql(
CREATE TABLE played_letters (
  user_id TEXT NOT NULL REFERENCES accounts (user_id) ON DELETE CASCADE,
  language INTEGER NOT NULL,
  letter INTEGER NOT NULL,
  PRIMARY KEY (user_id, language, letter)
);
)sql"},
};

}  // namespace

std::span<const Migration> Migrations() {
  return kMigrations;
}

int LatestSchemaVersion() {
  return kMigrations[std::size(kMigrations) - 1].version;
}

}  // namespace qv::server::detail
