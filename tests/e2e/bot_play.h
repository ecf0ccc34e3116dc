#pragma once
// Scripted players against a server under test: the options every end-to-end
// test starts from, and the failures each run reports the same way.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qv/bot/bot_runner.h"
#include "qv/bot/bot_script.h"
#include "server_process.h"

namespace qv::test {

// A folder of the running test's own, empty at the start; the name holds the
// process and the test (cut to `nameLength` where a path must stay short).
inline std::filesystem::path FreshTestDir(const std::string& prefix, size_t nameLength = 200) {
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  auto dir = std::filesystem::temp_directory_path() /
             (prefix + std::to_string(::getpid()) + "_" + name.substr(0, nameLength));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// `clients` scripted players of `script` against `server`, whose data folder
// (where the word service's certificate lies) is `dataDir`. A script that
// does not parse fails the test.
inline bot::BotRunOptions BotOptions(const ServerProcess& server,
                                     const std::filesystem::path& dataDir,
                                     const nlohmann::json& script, int clients) {
  bot::BotRunOptions o;
  o.settings = bot::SettingsForEndpoints(GameSettings{}, server.lines(),
                                         (dataDir / "words_cert.pem").string());
  o.clients = clients;
  std::string error;
  auto parsed = bot::ParseScript(script, error);
  EXPECT_TRUE(parsed) << error;
  if (parsed)
    o.script = *parsed;
  return o;
}

// Fails the test for each client that did not finish (but `mayStop`, a
// client that may be expelled), with where it stopped, and for each error.
inline void ExpectEveryClientFinished(const bot::BotRunResult& result, int mayStop = -1) {
  for (const auto& r : result.reports)
    if (!r["finished"].get<bool>() && r["client"].get<int>() != mayStop)
      ADD_FAILURE() << "client " << r["client"] << " stuck in " << r["stage"] << " waiting for "
                    << r["waitingFor"] << "\n"
                    << r["timeline"].dump(1);
  for (const auto& e : result.errors)
    ADD_FAILURE() << e;
}

}  // namespace qv::test
