// libFuzzer target for the word service's bot request: any request target a
// client can send goes through WordServiceHandler::Handle, which must answer
// with a known status and a JSON body, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qv/server/wordindex/word_service_handler.h"

using namespace qv::wordindex;

namespace {

std::shared_ptr<const WordIndex> SmallIndex() {
  WordLists lists;
  lists.At(Language::English, Category::Human, 1) = {"Baker"};
  lists.At(Language::English, Category::Animal, 1) = {"Bee", "Bear"};
  lists.At(Language::English, Category::Country, 1) = {"Bolivia"};
  lists.At(Language::Arabic, Category::Animal, 0) = {"\xD8\xA3\xD8\xB3\xD8\xAF"};
  return std::make_shared<const WordIndex>(std::move(lists), BotChances{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static WordServiceHandler handler(SmallIndex(), 1);
  std::string_view target(reinterpret_cast<const char*>(data), size);
  WordServiceResponse r = handler.Handle(target);
  if (r.status != 200 && r.status != 400 && r.status != 404 && r.status != 414)
    std::abort();
  // Every answer, error or not, is JSON the bots can read.
  if (!nlohmann::json::accept(r.body))
    std::abort();
  return 0;
}
