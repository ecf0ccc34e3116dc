#include "qv/game/words/api_manager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "qv/engine/world.h"
#include "qv/platform/json.h"
#include "qv/protocol/categories.h"

namespace qv {

std::string WordsData::ToJson() const {
  // nlohmann's objects sort their keys; the record's order is written by hand.
  auto text = [](const std::string& s) {
    return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  return "{\"name\":" + text(name) + ",\"word\":" + text(word) +
         ",\"upVote\":" + std::to_string(upVote) + ",\"downVote\":" + std::to_string(downVote) +
         ",\"language\":" + text(language) + ",\"createdBy\":" + text(createdBy) + "}";
}

void APIManager::Bind(Binder& b) {
  b.Value("BaseUrl", BaseUrl);
  b.Value("HumanUrl", HumanUrl);
  b.Value("AnimalUrl", AnimalUrl);
  b.Value("PlantUrl", PlantUrl);
  b.Value("ThingUrl", ThingUrl);
  b.Value("CountryUrl", CountryUrl);
}

void APIManager::Awake() {
  if (!world().ClaimInstance(this))
    return;
  // The service's address is a setting of the game; the scene gives the paths.
  const std::string& configured = world().services().settings.uploadUrl;
  if (!configured.empty())
    BaseUrl = configured;
}

double APIManager::RetryDelay(int failures) const {
  const auto& s = world().services().settings;
  const int n = std::clamp(failures, 1, 30);
  return std::min(s.uploadMaxRetrySeconds, s.uploadFirstRetrySeconds * std::pow(2.0, n - 1));
}

void APIManager::UploadWords(const std::string& header, const WordsData& data) {
  // The scene gives each category's path, row for row of proto::kCategories.
  static constexpr std::array<std::string APIManager::*, proto::kCategoryCount> kPathOf{
      &APIManager::HumanUrl, &APIManager::AnimalUrl, &APIManager::PlantUrl, &APIManager::ThingUrl,
      &APIManager::CountryUrl};
  static_assert(kPathOf.back() != nullptr, "a category has no upload path");
  const int category = proto::CategoryOfName(header);
  if (category < 0)
    return;
  Url = BaseUrl + this->*kPathOf[static_cast<size_t>(category)];
  StartCoroutine(UploadWordFunctionality(Url, data));
}

Routine APIManager::UploadWordFunctionality(std::string url, WordsData data) {
  const std::string body = data.ToJson();
  const int maxAttempts = std::max(1, world().services().settings.uploadMaxAttempts);
  for (int attempt = 1;; ++attempt) {
    auto* web = world().services().web.get();
    WebHeaders headers{{"Content-Type", "application/json"}};
    // The service counts each account once per word; without a session the
    // upload is stored but teaches the bots nothing.
    auto* backend = world().services().backend.get();
    const std::string token = backend->SessionToken();
    if (!token.empty())
      headers["Authorization"] = "Bearer " + token;
    auto answer = std::make_shared<std::optional<WebResponse>>();
    web->Post(url, headers, body, [answer](const WebResponse& r) { *answer = r; });
    co_await WaitUntil([a = answer.get()] { return a->has_value(); });
    const WebResponse& r = **answer;
    if (!r.Failed())
      co_return;
    // A refusal (400 to 499 but 429) will be refused again: no repeat.
    if (r.isHttpError && r.status >= 400 && r.status < 500 && r.status != 429) {
      spdlog::warn("word upload to {} refused ({})", url, r.status);
      co_return;
    }
    if (attempt >= maxAttempts) {
      ++uploadsAbandoned;
      spdlog::warn("word upload to {} given up after {} tries ({})", url, attempt,
                   r.error.empty() ? std::to_string(r.status) : r.error);
      co_return;
    }
    co_await WaitSeconds(RetryDelay(attempt));
  }
}

}  // namespace qv
