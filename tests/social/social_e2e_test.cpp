// The social login end to end: the real quorvela-server as a child process
// on loopback (test mode, its own data directory, port 0 everywhere) and game
// clients built of the game's controllers with the real WebSocket backend,
// curl web requests and the OAuth SDK logging in as development accounts.
// Every wait has a deadline; the worlds step by the real time that passed.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "accounts/account_world.h"
#include "qv/engine/world.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/account/social_login_manager.h"
#include "qv/game/register.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/game/shell/little_functions_manager.h"
#include "qv/services/world_services.h"

extern char** environ;

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

// quorvela-server on free ports; its log (stderr) goes to a file the test
// reads afterwards.
class Server {
 public:
  Server() {
    dir_ = std::filesystem::temp_directory_path() / ("qv-social-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    logPath_ = (dir_ / "server.log").string();
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::string data = (dir_ / "data").string();
    const char* argv[] = {QV_SERVER_BINARY,
                          "--data-dir",
                          data.c_str(),
                          "--backend-port",
                          "0",
                          "--http-port",
                          "0",
                          "--words-port",
                          "0",
                          "--relay-port",
                          "0",
                          "--test-mode",
                          "--log-level",
                          "info",
                          nullptr};
    EXPECT_EQ(posix_spawn(&pid_, QV_SERVER_BINARY, &actions, nullptr,
                          const_cast<char* const*>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::regex line(R"((\w+) \w+://[^:]+:(\d+).*)");
    std::string pending;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!ready_ && Clock::now() < deadline) {
      char buf[512];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n == 0)
        break;
      if (n < 0) {
        ::usleep(2000);  // waiting on the child's output, not on a fixed time
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::smatch m;
        if (std::regex_match(l, m, line))
          ports_[m[1]] = std::stoi(m[2]);
        if (l == "ready")
          ready_ = true;
      }
    }
    ::close(out[0]);
    settings.backendUrl = "ws://127.0.0.1:" + std::to_string(ports_["backend"]) + "/backend";
    std::string http = "http://127.0.0.1:" + std::to_string(ports_["http"]);
    settings.socialGraphUrl = settings.socialPictureUrl = http + "/social/graph";
    settings.socialAuthorizeUrl = http + "/social/authorize";
    settings.socialTokenUrl = http + "/social/token";
    settings.connectivityPageUrl = http + "/connectivity";
    settings.wordServicePort = ports_["words"];
    settings.wordServiceCaFile = data + "/words_cert.pem";
    settings.uploadUrl = settings.WordServiceBase() + "/v1/npat/upload";
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  std::string Log() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  GameSettings settings;

 private:
  std::filesystem::path dir_;
  std::string logPath_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::map<std::string, int> ports_;
};

// One game client on the real services, over stores that outlive it (the
// same device started again).
struct Client {
  Client(Device& device, const GameSettings& base, const std::string& devAccount) {
    WorldServices s;
    s.settings = base;
    s.settings.socialDevAccount = devAccount;
    s.prefs = std::make_unique<SharedPrefs>(device.prefs);
    s.secrets = std::make_unique<SharedSecrets>(device.secrets);
    s.random = std::make_unique<FixedRandom>();
    s.device = std::make_unique<FakeDevice>();
    world = std::make_unique<World>(MakeWorldServices(std::move(s)));
    RegisterGameControllers(world->registry());
    world->SetSceneDirectory(QV_SCENE_DIR);
  }

  std::unique_ptr<World> world;
  Clock::time_point last = Clock::now();
};

// Steps every client by the real time that passed until pred holds.
bool RunUntil(std::vector<Client*> clients, const std::function<bool()>& pred,
              double seconds = 30) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (Clock::now() > deadline)
      return false;
    for (Client* c : clients) {
      auto now = Clock::now();
      c->world->Step(std::chrono::duration<double>(now - c->last).count());
      c->last = now;
    }
    ::usleep(500);  // lets the server answer between frames; no result depends on it
  }
  return true;
}

bool InScene(Client& c, const char* scene) {
  return c.world->CurrentScene() == scene;
}

// Logs in with the social button and waits for the main scene.
void SocialLogin(Client& c) {
  ASSERT_TRUE(c.world->LoadScene("SocialLoginScene").ok);
  c.world->Step();
  ASSERT_TRUE(c.world->Press("FacebookLoginButton"));
  ASSERT_TRUE(RunUntil({&c}, [&] { return InScene(c, "MainScene"); }));
}

int Coins(Client& c) {
  auto* pm = c.world->Get<ProfileManager>();
  return pm && pm->playerStats ? pm->playerStats->playerCoins : -1;
}

// The coins the server holds for the client's player.
int ServerCoins(Client& c) {
  std::optional<int> coins;
  c.world->services().backend->logEvent("loadPlayerStats", nlohmann::json::object(),
                                        [&](const BackendResponse& r) {
                                          auto d = r.data["scriptData"]["player_Data"];
                                          coins = d.value("playerCoins", -1);
                                        });
  EXPECT_TRUE(RunUntil({&c}, [&] { return coins.has_value(); }));
  return coins.value_or(-1);
}

TEST(SocialLoginE2E, StoresTheFlagKeepsTheTokenProtectedSignsBackInAndLogsOutClean) {
  Server server;
  ASSERT_TRUE(server.ready());
  Device device;
  std::string token, userId;
  int firstCoins = 0;
  {
    Client c(device, server.settings, "dev-amira");
    SocialLogin(c);
    auto* slm = c.world->Get<SocialLoginManager>();
    userId = slm->PlayerUserId;
    EXPECT_EQ(slm->PlayerName, "Amira Haddad");
    EXPECT_EQ(slm->facebookId, "dev-amira");
    EXPECT_EQ(device.prefs.Ints().at("FBLogin"), 1);
    EXPECT_FALSE(device.prefs.HasKey("GuestLogin"));
    EXPECT_EQ(device.prefs.GetString("GuestName", ""), "Amira Haddad");
    ASSERT_TRUE(device.secrets.Get("AT").has_value());
    token = *device.secrets.Get("AT");
    EXPECT_GE(token.size(), 40u);
    // The new social player's ten coins, saved on the server.
    ASSERT_TRUE(RunUntil({&c}, [&] { return slm->newPlayer == "False" && Coins(c) > 0; }));
    firstCoins = Coins(c);
    // The save has reached the server before this device stops.
    ASSERT_TRUE(RunUntil({&c}, [&] { return ServerCoins(c) == firstCoins; }));
    ASSERT_TRUE(RunUntil({&c}, [&] { return device.prefs.GetString("Email", "x") != "x"; }));
    EXPECT_EQ(device.prefs.GetString("Email", ""), "amira@dev.quorvela.test");
    for (const auto& [k, v] : device.prefs.Strings())
      EXPECT_EQ(v.find(token), std::string::npos) << "plain key " << k << " holds the token";
  }
  {
    // A restart of the same device: the silent social re-login, no button.
    Client again(device, server.settings, "");
    ASSERT_TRUE(again.world->LoadScene("SocialLoginScene").ok);
    ASSERT_TRUE(RunUntil({&again}, [&] { return InScene(again, "MainScene"); }));
    auto* slm = again.world->Get<SocialLoginManager>();
    EXPECT_EQ(slm->PlayerUserId, userId);
    EXPECT_EQ(slm->facebookId, "dev-amira");
    EXPECT_NE(slm->newPlayer, "True");
    ASSERT_TRUE(RunUntil({&again}, [&] { return Coins(again) == firstCoins; }))
        << "coins after the restart: " << Coins(again) << ", before: " << firstCoins;

    auto* pm = again.world->Get<ProfileManager>();
    pm->DisconnectButtonFunctionality();
    ASSERT_TRUE(RunUntil({&again}, [&] { return InScene(again, "SocialLoginScene"); }));
    // Nothing of the login is left; the login scene, started afresh, stores
    // its language defaults as on a first start.
    for (const auto& [k, v] : device.prefs.Ints())
      EXPECT_TRUE(k == "Language" || k == "DefaultLanguage") << k;
    for (const auto& [k, v] : device.prefs.Strings())
      EXPECT_TRUE(k == "Language" || k == "DefaultLanguage") << k;
    EXPECT_TRUE(device.secrets.Entries().empty());
    EXPECT_FALSE(again.world->services().socialSdk->IsLoggedIn());
  }
  std::string log = server.Log();
  EXPECT_NE(log.find("with the social network (new player)"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos) << "the server logged the access token";
}

TEST(SocialLoginE2E, FriendsSeeEachOtherWithPicturesAndOnlineFlagsAndInTheInviteList) {
  Server server;
  ASSERT_TRUE(server.ready());
  Device amiraDevice, bilalDevice;
  Client amira(amiraDevice, server.settings, "dev-amira");
  Client bilal(bilalDevice, server.settings, "dev-bilal");
  SocialLogin(amira);
  SocialLogin(bilal);

  for (auto [me, other, name] :
       {std::tuple{&amira, &bilal, "Bilal Karim"}, std::tuple{&bilal, &amira, "Amira Haddad"}}) {
    SCOPED_TRACE(name);
    auto* slm = me->world->Get<SocialLoginManager>();
    me->world->Get<LittleFunctionsManager>()->LoadFBFriends();
    ASSERT_TRUE(RunUntil({&amira, &bilal}, [&] {
      return slm->FaceBookFriends.size() == 1 && slm->FaceBookFriends[0]->ProfilePic;
    }));
    const auto& f = *slm->FaceBookFriends[0];
    EXPECT_EQ(f.Name, name);
    EXPECT_EQ(f.UserID, other->world->Get<SocialLoginManager>()->PlayerUserId);
    EXPECT_TRUE(f.isOnline);
    const auto& png = f.ProfilePic->bytes;
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(std::string(png.begin(), png.begin() + 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png[19], 240);  // the header's width, 240 wide as asked
  }

  auto* lang = amira.world->Get<GamePlayLanguageController>();
  lang->GamePlayLanguageSelected = true;
  amira.world->Get<LittleFunctionsManager>()->LoadOtherPlayers();
  Element* holder = amira.world->Find("FbFriendsInviteHolder");
  ASSERT_TRUE(RunUntil({&amira, &bilal}, [&] { return holder->ChildCount() == 1; }));
  EXPECT_EQ(holder->Child(0)->FindDescendant("FriendName")->GetText(), "Bilal Karim");
  EXPECT_TRUE(holder->Child(0)->FindDescendant("ProfilePic")->image->picture);
}

}  // namespace
}  // namespace qv::test
