/*
 * Serves random tips and a credits text over HTTP from files read once at start. FromDirectory
 * loads both tip lists and the credits and throws if a file can't be read or a tip line is wrong,
 * so a service never starts half loaded. After that the lists and the finished credits body are
 * only read, and the mutex is needed for the random engine alone. AddRoutes ties the service to
 * its two paths.
 */
#include "qv/server/words/hints_service.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "qv/protocol/text_units.h"
#include "qv/protocol/word_keys.h"

namespace qv::server {
namespace {

namespace w = proto::words;

HttpResponse Refuse(int status, std::string_view code, std::string_view message) {
  nlohmann::json body = {{w::kError, {{w::kErrorCode, code}, {w::kErrorMessage, message}}}};
  return HttpResponse::Json(body.dump(), status);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The result is all or nothing: the first bad line gives nullopt and, if error is not null, a
// message with its line number. An empty text is valid and gives an empty list.
std::optional<std::vector<Tip>> ParseTips(std::string_view text, std::string* error) {
  std::vector<Tip> tips;
  std::unordered_set<std::string> ids;
  size_t pos = 0;
  int line = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view row = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    // A last line without a newline moves pos to the end of the text, which ends the loop.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // Counted before blank and comment lines are skipped, so the number in a message matches the
    // one in an editor.
    ++line;
    if (!row.empty() && row.back() == '\r')
      row.remove_suffix(1);
    if (row.empty() || row[0] == '#')
      continue;
    size_t tab = row.find('\t');
    // Refuses an empty id, a missing tab and an empty text. A row of one character and a tab has
    // tab = 1 and size 2, so 1 + 1 >= 2 refuses it. Only the first tab splits, so later ones stay
    // in the text.
    if (tab == 0 || tab == std::string_view::npos || tab + 1 >= row.size()) {
      if (error)
        *error = "line " + std::to_string(line) + ": expected id<TAB>text";
      return std::nullopt;
    }
    Tip tip{std::string(row.substr(0, tab)), std::string(row.substr(tab + 1))};
    if (!ids.insert(tip.id).second) {
      if (error)
        *error = "line " + std::to_string(line) + ": id " + tip.id + " given twice";
      return std::nullopt;
    }
    tips.push_back(std::move(tip));
  }
  return tips;
}

HintsService::HintsService(std::vector<Tip> english, std::vector<Tip> arabic, std::string credits,
                           uint64_t seed)
    : english_(std::move(english)), arabic_(std::move(arabic)), random_(seed) {
  // Bytes that are not valid UTF-8 are replaced here, where dump would throw by default.
  creditsBody_ = nlohmann::json{{w::kData, {{w::kCreditText, credits}}}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::shared_ptr<HintsService> HintsService::FromDirectory(const std::string& dir, uint64_t seed) {
  auto load = [&](const char* name) {
    std::string error;
    auto tips = ParseTips(ReadFile(dir + "/" + name), &error);
    if (!tips)
      throw std::runtime_error(dir + "/" + name + ": " + error);
    return std::move(*tips);
  };
  return std::make_shared<HintsService>(load("tips_en.tsv"), load("tips_ar.tsv"),
                                        ReadFile(dir + "/credits.txt"), seed);
}

HttpResponse HintsService::Hint(const HttpRequest& request) {
  // The one parameter: language=0 (English) or language=1 (Arabic).
  const std::vector<Tip>* tips = nullptr;
  auto params = ParseQuery(request.query);
  if (!params)
    return Refuse(400, "BAD_QUERY", "malformed percent escape");
  int given = 0;
  for (const auto& [key, value] : *params) {
    if (key != proto::words::kLanguageParam)
      continue;
    ++given;
    // An unknown value resets the pointer to null. The last value wins, but the count below
    // refuses repeats anyway.
    tips = value == "0" ? &english_ : value == "1" ? &arabic_ : nullptr;
  }
  if (given == 0)
    return Refuse(400, "MISSING_PARAMETER", "language is required");
  if (given > 1 || !tips)
    return Refuse(400, "BAD_LANGUAGE", "language must be 0 (English) or 1 (Arabic)");
  // Must come before the draw, since size() - 1 would wrap around for an empty list.
  if (tips->empty())
    return HttpResponse::Json(R"({"data":[]})");
  size_t i;
  {
    std::lock_guard lock(mutex_);
    i = std::uniform_int_distribution<size_t>(0, tips->size() - 1)(random_);
  }
  const Tip& tip = (*tips)[i];
  nlohmann::json body = {
      {w::kData, nlohmann::json::array({{{w::kHintId, tip.id}, {w::kHintText, tip.text}}})}};
  return HttpResponse::Json(body.dump());
}

HttpResponse HintsService::Credits() const {
  return HttpResponse::Json(creditsBody_);
}

// The handlers hold shared pointers, so the service lives at least as long as its routes.
void HintsService::AddRoutes(HttpRoutes& routes, std::shared_ptr<HintsService> self) {
  routes.Get(std::string(w::kHintsPath), [self](const HttpRequest& r) { return self->Hint(r); });
  routes.Get(std::string(w::kCreditsPath), [self](const HttpRequest&) { return self->Credits(); });
}

}  // namespace qv::server
