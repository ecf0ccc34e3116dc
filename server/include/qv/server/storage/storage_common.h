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

// 20 hex characters from 10 random bytes: URL-safe and 80 bits, so a clash
// is not expected before about a trillion accounts (inserts retry anyway).
std::string NewUserId();

int64_t NowMs();

// Throws StorageError(kInvalid) unless `text` is UTF-8 without NUL.
void CheckText(std::string_view text, const char* field);

}  // namespace qv::server::detail
