// Feeds arbitrary bytes to every reader of the text unit and checks the
// promises they make to each other: the checking and the replacing UTF-8
// readers agree on what is valid, what is written is always valid UTF-8,
// cuts are prefixes within their limit, and encodings read back exactly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv/protocol/text_units.h"

namespace {

void Check(bool ok) {
  if (!ok)
    std::abort();
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const bool valid = qv::IsValidUtf8(text);
  const auto strict = qv::TryUtf8ToUtf16(text);
  const std::u16string replaced = qv::Utf8ToUtf16(text);
  Check(valid == strict.has_value());
  Check(qv::Utf16Length(text) == replaced.size());
  Check(qv::IsValidUtf8(qv::Utf16ToUtf8(replaced)));
  Check(qv::IsValidUtf8(qv::EncodeUtf8(qv::DecodeUtf8(text))));
  if (valid) {
    Check(*strict == replaced);
    Check(qv::Utf16ToUtf8(replaced) == text);
    Check(qv::EncodeUtf8(qv::DecodeUtf8(text)) == text);
  }

  const std::size_t limit = size > 0 ? data[0] % 64 : 0;
  const std::string byUnits = qv::CutToUtf16Units(text, limit);
  Check(StartsWith(text, byUnits) && qv::Utf16Length(byUnits) <= limit);
  const std::string byBytes = qv::CutToBytes(text, limit);
  Check(StartsWith(text, byBytes) && byBytes.size() <= limit);
  if (valid)
    Check(qv::IsValidUtf8(byUnits) && qv::IsValidUtf8(byBytes));

  Check(qv::PercentDecode(qv::PercentEncode(text)) == text);
  if (auto params = qv::ParseQuery(text)) {
    std::string again;
    for (const auto& p : *params)
      again +=
          (again.empty() ? "" : "&") + qv::PercentEncode(p.key) + "=" + qv::PercentEncode(p.value);
    Check(qv::ParseQuery(again) == params);
  }

  const std::string encoded = qv::Base64UrlEncode(text);
  const auto decoded = qv::Base64UrlDecode(encoded);
  Check(decoded && std::string(decoded->begin(), decoded->end()) == text);
  if (auto bytes = qv::Base64UrlDecode(text))
    Check(qv::Base64UrlEncode(std::span<const uint8_t>(*bytes)) == text);
  return 0;
}
