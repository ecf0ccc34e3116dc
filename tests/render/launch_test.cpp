// How quorvela finds and runs its server: the addresses it takes from the
// server's own lines, where it looks for the program, and the real
// quorvela-server started, found listening and stopped again.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "qv/launch/background_server.h"

namespace fs = std::filesystem;

namespace qv::app {
namespace {

// The process id keeps concurrent runs apart, and clearing first removes what an earlier process
// with the same id left behind. The caller deletes the folder when done.
fs::path FreshDir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("qv-launch-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(ServerEndpoints, TheGameFollowsThePortsTheServerPrinted) {
  // Each service has its own port, so an address built from the wrong line shows up. The last line
  // repeats backend with an unreadable port and must not displace the good one before it.
  const std::vector<std::string> lines = {
      "backend ws://127.0.0.1:40123/backend",
      "http http://127.0.0.1:40124/",
      "words https://127.0.0.1:40125/",
      "relay udp://127.0.0.1:40126",
      "data /tmp/x",
      "backend ws://127.0.0.1:notaport/backend",
  };
  GameSettings s = SettingsForEndpoints(GameSettings{}, lines, "/tmp/x/words_cert.pem");
  EXPECT_EQ(s.backendUrl, "ws://127.0.0.1:40123/backend");
  EXPECT_EQ(s.WordServiceBase(), "https://127.0.0.1:40125");
  EXPECT_EQ(s.wordServiceCaFile, "/tmp/x/words_cert.pem");
  EXPECT_EQ(s.uploadUrl, "https://127.0.0.1:40125/v1/npat/upload");
  EXPECT_EQ(s.creditsUrl, "https://127.0.0.1:40125/v1/npat/credits");
  // Everything on the development pages moves with their port.
  for (const std::string* url :
       {&s.connectivityPageUrl, &s.socialGraphUrl, &s.socialPictureUrl, &s.socialAuthorizeUrl,
        &s.socialTokenUrl, &s.registrationFormUrl, &s.storePageUrl})
    EXPECT_TRUE(url->starts_with("http://127.0.0.1:40124/")) << *url;
  EXPECT_EQ(s.pingTarget, "127.0.0.1:40124");

  // Lines it does not know leave the defaults alone.
  GameSettings d = SettingsForEndpoints(GameSettings{}, {"ready", "words ftp:/x", ""}, "");
  // Untouched defaults to compare with. The words line above names a known service, but its
  // address is unusable and must count for nothing.
  GameSettings defaults;
  EXPECT_EQ(d.backendUrl, defaults.backendUrl);
  EXPECT_EQ(d.WordServiceBase(), defaults.WordServiceBase());
  EXPECT_EQ(d.wordServiceCaFile, "");
}

TEST(ServerProgram, SameBuildTreeThenBesideThenAbsolutePathEntries) {
  const fs::path root = FreshDir("find");
  // Writes a stub program, creating its folders first. Without the executable flag the owner may
  // only read it, which is how the locked folder gets a candidate that has to be passed over.
  auto make = [](const fs::path& p, bool executable) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read);
  };
  const fs::path self = root / "build/apps/quorvela/quorvela";
  make(self, true);
  make(root / "bin/quorvela-server", true);
  make(root / "locked/quorvela-server", false);
  // Four entries, of which only the last qualifies: a relative one, one whose program cannot be
  // executed, an empty one, and then bin.
  const std::string path =
      "relative:" + (root / "locked").string() + "::" + (root / "bin").string();

  EXPECT_EQ(FindServerProgram(self, path), root / "bin/quorvela-server");
  EXPECT_EQ(FindServerProgram(self, "quorvela-server-is-nowhere"), std::nullopt);
  // A relative PATH entry would be the folder the game was started from.
  fs::current_path(root / "bin");
  // The current folder now holds an executable quorvela-server, so following "." would find it;
  // nullopt shows that the entry was skipped.
  EXPECT_EQ(FindServerProgram(self, "."), std::nullopt);
  // Candidates appear from lowest to highest priority, and the earlier ones stay in place. Each
  // new file must therefore win over those already there: first the one beside the game, then the
  // one in the sibling build folder.
  make(root / "build/apps/quorvela/quorvela-server", true);
  EXPECT_EQ(FindServerProgram(self, path), root / "build/apps/quorvela/quorvela-server");
  make(root / "build/apps/quorvela-server/quorvela-server", true);
  EXPECT_EQ(FindServerProgram(self, path), root / "build/apps/quorvela-server/quorvela-server");
  // Step out of bin before deleting it, or the process would be left in a folder that no longer
  // exists.
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(root);
}

int PortOf(const std::vector<std::string>& lines, const std::string& service) {
  static const std::regex re(R"((\w+) \w+://[^:]+:(\d+).*)");
  for (const std::string& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, re) && m[1] == service)
      return std::stoi(m[2]);
  }
  return 0;
}

TEST(BackgroundServer, TheRealServerStartsReadyAndStopsOnRequest) {
  const fs::path data = FreshDir("server");
  BackgroundServerOptions o;
  o.program = QV_SERVER_BINARY;
  // FreshDir made only the parent, so this folder does not exist yet and the permissions checked
  // below are those it gets during the start.
  o.dataDir = data / "server";
  // Free ports, so that it can run beside anyone's server on this machine.
  o.extraArgs = {"--backend-port", "0", "--http-port",  "0",
                 "--words-port",   "0", "--relay-port", "0"};
  o.readySeconds = 60;
  std::string error;
  auto server = BackgroundServer::Start(o, &error);
  ASSERT_TRUE(server) << error;
  EXPECT_TRUE(server->Running());
  const int backend = PortOf(server->Lines(), "backend");
  const int words = PortOf(server->Lines(), "words");
  ASSERT_GT(backend, 0);
  ASSERT_GT(words, 0);
  EXPECT_TRUE(SomethingListens("127.0.0.1", backend, 5));
  EXPECT_TRUE(SomethingListens("127.0.0.1", words, 5));
  EXPECT_TRUE(fs::is_regular_file(server->CertFile())) << server->CertFile();
  // Exactly owner_all: the group and others get no access to the data folder.
  EXPECT_EQ(fs::status(o.dataDir).permissions() & fs::perms::all, fs::perms::owner_all);

  // Feeds the real server's lines to the parser tested above with made-up ones, so a change in
  // what the server prints is noticed here.
  GameSettings s = SettingsForEndpoints(GameSettings{}, server->Lines(), server->CertFile());
  EXPECT_EQ(s.backendUrl, "ws://127.0.0.1:" + std::to_string(backend) + "/backend");

  EXPECT_TRUE(server->Stop()) << "not a clean exit on SIGTERM; see " << server->LogFile();
  EXPECT_FALSE(server->Running());
  EXPECT_FALSE(SomethingListens("127.0.0.1", backend, 1));
  EXPECT_FALSE(server->Stop());  // once is enough
  fs::remove_all(data);
}

TEST(BackgroundServer, AProgramThatEndsUnreadyIsReportedWithItsLog) {
  const fs::path data = FreshDir("unready");
  // Two ways to fail: /bin/false starts and exits at once, while the other path does not exist.
  // Both must give no server and an error naming the program.
  for (const char* program : {"/bin/false", "/no/such/quorvela-server"}) {
    BackgroundServerOptions o;
    o.program = program;
    o.dataDir = data / "server";
    // Has to stay above the 20 seconds allowed below, otherwise a start that waited for its full
    // deadline would still pass.
    o.readySeconds = 30;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(BackgroundServer::Start(o, &error), nullptr) << program;
    EXPECT_NE(error.find(program), std::string::npos) << error;
    // It does not wait out the deadline for a program that is gone.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << program;
  }
  fs::remove_all(data);
}

TEST(QuorvelaProgram, WithoutADisplayItSaysSoAndNamesTheHeadlessPlayers) {
  // Clearing these variables hides any display the tester has. If the program hangs, timeout ends
  // it after 60 seconds with a status other than 2, so the test fails rather than stalls. Standard
  // error is merged because popen reads only standard output.
  const std::string command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER ") +
                              "timeout 60 '" + QV_QUORVELA_BINARY + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[512];
  // Reads until the pipe closes, so the program can finish writing before pclose collects its
  // status.
  while (size_t n = std::fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  int status = ::pclose(p);
  // The exit code below only has meaning after a normal exit, not after death by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << out;
  EXPECT_NE(out.find("no display"), std::string::npos) << out;
  EXPECT_NE(out.find("quorvela-bot"), std::string::npos) << out;
}

}  // namespace
}  // namespace qv::app
