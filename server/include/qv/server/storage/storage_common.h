#pragma once
// Pieces both databases share: the schema steps, user ids, clocks and the
// checks every text passes before it reaches SQL.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::server::detail {

// One versioned schema step. Versions are ascending and never reused; a
// released step is never edited, a change is a new step.
struct Migration {
  int version;
  const char* what;
  const char* sqlite;
  const char* postgres;
};

std::span<const Migration> Migrations();
int LatestSchemaVersion();

// 20 hex characters: the time of creation, then random bits. Ids made later
// sort later, so a new account (and its device, session and statistics,
// indexed by it) is written at the end of each index, on a page that the
// sign-ups of the same commit share, rather than on a page of its own
// somewhere in the middle. 36 random bits a millisecond: a clash is not
// expected (inserts retry anyway), and an id is no secret: sessions and
// device secrets are what sign a player in.
std::string NewUserId();

int64_t NowMs();

// Throws StorageError(kInvalid) unless `text` is UTF-8 without NUL.
void CheckText(std::string_view text, const char* field);

}  // namespace qv::server::detail
