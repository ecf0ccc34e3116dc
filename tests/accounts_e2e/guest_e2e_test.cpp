// A guest against the real server: the first login makes an account named
// "Guest " + a number; a restart of the client signs back in without a
// button into the same account, with the statistics it saved.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "e2e/server_process.h"
#include "qv/bot/bot_runner.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/account/social_login_manager.h"
#include "qv/headless/headless_client.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Steps the client by the real time that passes until pred holds.
bool StepUntil(HeadlessClient& c, const std::function<bool()>& pred,
               std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto last = std::chrono::steady_clock::now();
  while (!pred()) {
    auto now = std::chrono::steady_clock::now();
    if (now > deadline)
      return false;
    c.Step(std::chrono::duration<double>(now - last).count());
    last = now;
    ::usleep(1000);  // lets the server answer between frames
  }
  return true;
}

struct Signed {
  std::string userId, name;
};

// Waits for the main scene and the statistics the server holds for the player.
std::optional<Signed> WaitForProfile(HeadlessClient& c) {
  bool ok = StepUntil(c, [&] {
    auto* slm = c.world().Get<SocialLoginManager>();
    auto* pm = c.world().Get<ProfileManager>();
    return c.world().CurrentScene() == "MainScene" && slm && pm && !slm->PlayerUserId.empty() &&
           pm->playerStats->playerID == slm->PlayerUserId;
  });
  if (!ok)
    return std::nullopt;
  auto* slm = c.world().Get<SocialLoginManager>();
  return Signed{slm->PlayerUserId, slm->PlayerName};
}

TEST(GuestE2E, ARestartSignsTheSameGuestBackInWithItsStatistics) {
  fs::path dir = fs::temp_directory_path() / ("qv-guest-e2e-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  test::ServerProcess server(QV_SERVER_BINARY, test::ServerArgs(dir / "data"), 30s);
  ASSERT_TRUE(server.ready());
  HeadlessClientOptions o;
  o.profileDir = dir / "profile";
  o.settings = bot::SettingsForEndpoints(GameSettings{}, server.lines(),
                                         (dir / "data" / "words_cert.pem").string());

  Signed first;
  {
    HeadlessClient client(o);
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(StepUntil(client, [&] {
      Element* b = client.world().FindByName("GuestLoginButton");
      return b && b->ActiveInHierarchy();
    }));
    ASSERT_TRUE(client.world().Press("GuestLoginButton"));
    auto signedIn = WaitForProfile(client);
    ASSERT_TRUE(signedIn);
    first = *signedIn;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first.name, m, std::regex("Guest (\\d+)"))) << first.name;
    int number = std::stoi(m[1]);
    EXPECT_GE(number, 12345);
    EXPECT_LE(number, 98763);

    // Change the statistics as a match would and let them be saved.
    auto* pm = client.world().Get<ProfileManager>();
    pm->playerStats->playerCoins += 7;
    pm->playerStats->playerStars += 3;
    pm->AssignPlayerData();
    auto coins = pm->playerStats->playerCoins;
    // A load after the save reads what the server committed.
    pm->playerStats->playerCoins = -1;
    pm->LoadPlayerStats();
    ASSERT_TRUE(StepUntil(client, [&] { return pm->playerStats->playerCoins == coins; }));
  }

  HeadlessClient again(o);
  ASSERT_TRUE(again.ok()) << again.error();
  auto second = WaitForProfile(again);
  ASSERT_TRUE(second) << "the restarted client did not sign back in by itself";
  EXPECT_EQ(second->userId, first.userId);
  EXPECT_EQ(second->name, first.name);
  auto* pm = again.world().Get<ProfileManager>();
  EXPECT_EQ(pm->playerStats->playerCoins, 25 + 7) << "a new player starts with 25 coins";
  EXPECT_EQ(pm->playerStats->playerStars, 3);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv
