// Any bytes as one backend message: the envelope reader and every operation's
// argument check must answer or refuse, never crash, and an accepted message
// must come back out as valid JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv/server/backend/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::server;
  static const std::vector<OpSpec> specs = CoreOpSpecs();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParsedMessage msg;
  if (auto err = ParseMessage(text, 64 * 1024, msg)) {
    (void)nlohmann::json::parse(ErrorText(err->id, err->code, err->message));
    return 0;
  }
  for (const OpSpec& shape : specs) {
    if (shape.name != msg.op)
      continue;
    auto bad = CheckArgs(shape, msg.args);
    std::string answer =
        bad ? ErrorText(msg.id, errc::kBadArgs, *bad) : AnswerText(msg.id, msg.args);
    (void)nlohmann::json::parse(answer);
  }
  return 0;
}
