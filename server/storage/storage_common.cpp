#include "qv/server/storage/storage_common.h"

#include <openssl/rand.h>

#include <chrono>

#include "qv/protocol/text_units.h"
#include "qv/server/storage/storage.h"

namespace qv::server::detail {

std::string NewUserId() {
  unsigned char bytes[10];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw StorageError(StorageError::Code::kFailure, "no random bytes for a user id");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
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
