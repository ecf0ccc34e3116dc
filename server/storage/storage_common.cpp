#include "qv/server/storage/storage_common.h"

#include <openssl/rand.h>

#include <chrono>

#include "qv/protocol/text_units.h"
#include "qv/server/storage/storage.h"

namespace qv::server::detail {

std::string NewUserId() {
  // 11 hex characters of the creation time in ms (until the year 2527), then
  // 9 of 36 random bits.
  unsigned char bytes[5];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw StorageError(StorageError::Code::kFailure, "no random bytes for a user id");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(20, '0');
  uint64_t time = static_cast<uint64_t>(NowMs());
  for (int i = 10; i >= 0; --i, time >>= 4)
    id[static_cast<std::size_t>(i)] = kHex[time & 0xf];
  uint64_t random = 0;
  for (unsigned char b : bytes)
    random = (random << 8) | b;
  for (int i = 19; i >= 11; --i, random >>= 4)
    id[static_cast<std::size_t>(i)] = kHex[random & 0xf];
  return id;
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Well-formed UTF-8 is also what the PostgreSQL server accepts.
void CheckText(std::string_view text, const char* field) {
  if (text.find('\0') != std::string_view::npos || !IsValidUtf8(text)) {
    throw StorageError(StorageError::Code::kInvalid,
                       std::string(field) + " is not UTF-8 text without NUL characters");
  }
}

}  // namespace qv::server::detail

namespace qv::server {

// All in one part when every player has an account, else each in a part of
// its own, so that only the unknown ones are left out.
void Storage::SaveStatsOfKnown(const std::vector<std::pair<std::string, PlayerStats>>& batch,
                               std::vector<char>& saved) {
  saved.assign(batch.size(), 0);
  if (batch.size() > 1) {
    try {
      SaveStatsBatch(batch);
      saved.assign(batch.size(), 1);
      return;
    } catch (const StorageError& e) {
      if (e.code() != StorageError::Code::kNotFound && e.code() != StorageError::Code::kInvalid)
        throw;
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    try {
      SaveStats(batch[i].first, batch[i].second);
      saved[i] = 1;
    } catch (const StorageError& e) {
      if (e.code() != StorageError::Code::kNotFound && e.code() != StorageError::Code::kInvalid)
        throw;
    }
  }
}

}  // namespace qv::server
