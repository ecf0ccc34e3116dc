// Feeds arbitrary bytes to the relay decoder. Whatever decodes must encode
// again to exactly the same bytes: the format has one encoding per message,
// so a difference means the decoder accepted something the encoder would
// never produce.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "qv/protocol/relay_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::proto::RelayMessage msg;
  if (!qv::proto::DecodeMessage(std::span<const uint8_t>(data, size), msg))
    return 0;
  std::vector<uint8_t> again;
  if (!qv::proto::EncodeMessage(msg, again))
    std::abort();
  if (again.size() != size || !std::equal(again.begin(), again.end(), data))
    std::abort();
  return 0;
}
