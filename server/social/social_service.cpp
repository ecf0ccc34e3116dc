#include "qv/server/social/social_service.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "qv/server/social/dev_social_routes.h"

namespace qv::server {

namespace {

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Text(const toml::node* n, const std::string& what, const std::string& fallback = {}) {
  if (!n)
    return fallback;
  if (auto s = n->value<std::string>())
    return *s;
  throw std::runtime_error(what + " must be a text");
}

}  // namespace

std::string SocialSettingsPath(const std::string& dataDir) {
  if (const char* named = std::getenv("QV_SOCIAL_CONFIG"); named && *named)
    return named;
  return dataDir + "/social.toml";
}

SocialServiceSettings LoadSocialServiceSettings(const std::string& path) {
  SocialServiceSettings s;
  if (path.empty() || !std::filesystem::exists(path))
    return s;
  toml::table t;
  try {
    t = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    throw std::runtime_error("social settings " + path + ": " + std::string(e.description()));
  }
  try {
    if (auto* net = t["network"].as_table()) {
      s.appId = Text(net->get("app_id"), "network.app_id", s.appId);
      s.checkUrl = Text(net->get("check_url"), "network.check_url");
      if (auto v = (*net)["auto_consent"].value<bool>())
        s.dev.autoConsent = *v;
      if (auto v = (*net)["code_lifetime_seconds"].value<int64_t>())
        s.dev.codeLifetimeMs = *v * 1000;
      if (auto v = (*net)["token_lifetime_seconds"].value<int64_t>())
        s.dev.tokenLifetimeMs = *v * 1000;
      if (auto v = (*net)["check_timeout_seconds"].value<double>())
        s.checkTimeoutSeconds = *v;
      if (auto* ids = (*net)["client_ids"].as_array()) {
        s.dev.clientIds.clear();
        for (auto& id : *ids)
          s.dev.clientIds.push_back(Text(&id, "network.client_ids[]"));
      }
    }
    if (auto* accounts = t["accounts"].as_array()) {
      s.dev.accounts.clear();
      s.dev.friendships.clear();
      for (auto& node : *accounts) {
        auto* a = node.as_table();
        if (!a)
          throw std::runtime_error("accounts[] must be tables");
        for (const auto& [key, value] : *a)
          if (key != "id" && key != "first_name" && key != "last_name" && key != "email")
            throw std::runtime_error("accounts[] has no setting '" + std::string(key.str()) +
                                     "' (top-level keys go above the first [[accounts]])");
        s.dev.accounts.push_back({Text(a->get("id"), "accounts[].id"),
                                  Text(a->get("first_name"), "accounts[].first_name"),
                                  Text(a->get("last_name"), "accounts[].last_name"),
                                  Text(a->get("email"), "accounts[].email")});
      }
    }
    if (auto* friendships = t["friendships"].as_array()) {
      s.dev.friendships.clear();
      for (auto& node : *friendships) {
        auto* pair = node.as_array();
        if (!pair || pair->size() != 2)
          throw std::runtime_error("friendships[] must be pairs of account ids");
        s.dev.friendships.emplace_back(Text(pair->get(0), "friendships[][0]"),
                                       Text(pair->get(1), "friendships[][1]"));
      }
    }
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("social settings " + path + ": " + e.what());
  }
  return s;
}

std::shared_ptr<SocialTokenChecker> StartSocialNetwork(const SocialServiceSettings& settings,
                                                       HttpRoutes& routes) {
  if (!settings.checkUrl.empty()) {
    spdlog::info("social: tokens are checked at {}", settings.checkUrl);
    return std::make_shared<HttpSocialTokenChecker>(settings.checkUrl,
                                                    settings.checkTimeoutSeconds);
  }
  auto network = std::make_shared<DevSocialNetwork>(settings.dev, SystemNowMs);
  InstallDevSocialRoutes(routes, network);
  spdlog::info("social: development network with {} accounts", settings.dev.accounts.size());
  return network;
}

HttpSocialTokenChecker::HttpSocialTokenChecker(std::string checkUrl, double timeoutSeconds)
    : url_(std::move(checkUrl)), timeoutSeconds_(timeoutSeconds) {}

namespace {

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // A token check answers a few hundred bytes; anything huge is not one.
  if (out->size() + size * n > 256 * 1024)
    return 0;
  out->append(data, size * n);
  return size * n;
}

}  // namespace

std::optional<SocialIdentity> HttpSocialTokenChecker::Check(const std::string& token) {
  if (token.empty() || token.size() > 2048)
    return std::nullopt;
  CURL* easy = curl_easy_init();
  if (!easy)
    return std::nullopt;
  char* escaped = curl_easy_escape(easy, token.c_str(), static_cast<int>(token.size()));
  std::string body = std::string("access_token=") + (escaped ? escaped : "");
  curl_free(escaped);
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutSeconds_ * 1000));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK || status != 200) {
    // The address is a setting, the token is not logged.
    spdlog::warn("social: token check at {} failed ({}, status {})", url_, curl_easy_strerror(rc),
                 status);
    return std::nullopt;
  }
  auto j = nlohmann::json::parse(answer, nullptr, false);
  if (!j.is_object() || !j.value("valid", false) || !j.contains("id") || !j["id"].is_string())
    return std::nullopt;
  SocialIdentity id;
  auto text = [&j](const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string{};
  };
  id.socialId = text("id");
  id.appId = text("app_id");
  id.firstName = text("first_name");
  id.lastName = text("last_name");
  id.email = text("email");
  if (j.contains("friends") && j["friends"].is_array())
    for (auto& f : j["friends"])
      if (f.is_string() && id.friendIds.size() < 5000)
        id.friendIds.push_back(f.get<std::string>());
  return id;
}

}  // namespace qv::server
