#pragma once
// The tips shown while a player waits ("/v1/npat/hints/get?language=0|1") and
// the credits text ("/v1/npat/credits"), both read from the server's data
// files at start.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "qv/server/common/http_server.h"

namespace qv::server {

struct Tip {
  std::string id;
  std::string text;
};

// Reads "id<TAB>text" lines; '#' starts a comment line. nullopt and why when
// a line is malformed or an id repeats.
std::optional<std::vector<Tip>> ParseTips(std::string_view text, std::string* error);

class HintsService {
 public:
  HintsService(std::vector<Tip> english, std::vector<Tip> arabic, std::string credits,
               uint64_t seed);
  // Loads tips_en.tsv, tips_ar.tsv and credits.txt from dir; throws
  // std::runtime_error naming the file at fault.
  static std::shared_ptr<HintsService> FromDirectory(const std::string& dir, uint64_t seed);

  // One tip of the language, picked at random: {"data":[{"_id":..,"name":..}]}.
  HttpResponse Hint(const HttpRequest& request);
  HttpResponse Credits() const;
  void AddRoutes(HttpRoutes& routes, std::shared_ptr<HintsService> self);

  size_t Count(int language) const { return language == 0 ? english_.size() : arabic_.size(); }

 private:
  std::vector<Tip> english_, arabic_;
  std::string creditsBody_;
  std::mutex mutex_;
  std::mt19937_64 random_;
};

}  // namespace qv::server
