// quorvela: the game on a desktop. One world with the real services, the
// game's controllers, and a window that shows it at 60 frames a second. With
// no server configured it brings up quorvela-server in the background.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <SDL.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include "qv/engine/desktop_device.h"
#include "qv/engine/file_stores.h"
#include "qv/engine/main_loop.h"
#include "qv/engine/sdl/audio.h"
#include "qv/engine/sdl/window.h"
#include "qv/engine/world.h"
#include "qv/launch/background_server.h"
#include "qv/services/world_services.h"
#ifdef QV_HAVE_GAME
#include "qv/game/ads/network_ad_sdk.h"
#include "qv/game/register.h"
#endif

namespace fs = std::filesystem;

namespace {

// The initial values are the defaults. The command line writes straight into these fields, and
// main then fills an empty server address or certificate from its environment variable.
struct Options {
  std::string contentRoot = QV_CONTENT_ROOT;
  std::string sceneDir = QV_DEFAULT_SCENE_DIR;
  std::string themePath;
  std::string firstScene = "SocialLoginScene";
  std::string profile = "default";
  int width = 540, height = 960;
  double fps = 60;
  // Where the game's server is; all empty: start our own.
  std::string backendUrl, wordsUrl, httpUrl, wordsCert;
  double serverReadySeconds = 30;
};

// A signal handler may do very little, so it only sets this flag. The frame callback in main polls
// it, which lets the world shut down in the normal order instead of inside the handler.
volatile std::sig_atomic_t stopRequested = 0;
void OnStopSignal(int) {
  stopRequested = 1;
}

// An unset variable and one set to nothing both come back as "", so callers need only one test,
// empty().
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Looks at the environment only and connects to nothing, so opening the window can still fail
// later. SDL_VIDEODRIVER counts too, because a driver picked by hand may need neither X11 nor
// Wayland.
bool HaveDisplay() {
  return !Env("DISPLAY").empty() || !Env("WAYLAND_DISPLAY").empty() ||
         !Env("SDL_VIDEODRIVER").empty();
}

// The /proc link names the real binary even when it was started through PATH or a symlink. Only if
// it cannot be read is argv[0] resolved against the current directory.
fs::path SelfPath(const char* argv0) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::absolute(argv0, ec) : p;
}

// quorvela-bot of the same build tree, or beside us; empty when neither.
fs::path FindBot(const fs::path& self) {
  // The build tree comes first: for /b/quorvela/quorvela the first candidate is
  // /b/quorvela/../quorvela-bot/quorvela-bot, returned as /b/quorvela-bot/quorvela-bot.
  for (const fs::path& p : {self.parent_path() / ".." / "quorvela-bot" / "quorvela-bot",
                            self.parent_path() / "quorvela-bot"}) {
    // With an error_code a missing or unreadable path simply counts as no match; the other
    // overload would throw.
    std::error_code ec;
    if (fs::is_regular_file(p, ec))
      return p.lexically_normal();
  }
  return {};
}

// The certificate of a server we did not start: ours from an earlier run, or
// the one of a server started by hand with its default data dir.
std::string KnownCertFile(const fs::path& ownServerDir) {
  std::vector<fs::path> candidates = {ownServerDir / "words_cert.pem"};
  const std::string xdg = Env("XDG_DATA_HOME"), home = Env("HOME");
  // A relative XDG_DATA_HOME is ignored and HOME is used in its place. With an absolute one HOME
  // is not consulted, even if no certificate turns up there.
  if (!xdg.empty() && xdg[0] == '/')
    candidates.push_back(fs::path(xdg) / "quorvela-server" / "words_cert.pem");
  else if (!home.empty() && home[0] == '/')
    candidates.push_back(fs::path(home) / ".local/share/quorvela-server/words_cert.pem");
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec))
      return c.string();
  }
  return "";
}

}  // namespace

// The session bus library that SDL loads keeps a buffer for the life of the
// process; it is not ours to free, and a Debug build should not fail on it.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by its exact name, hence the C linkage; nothing in the
  // program calls it.
  return "leak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Quorvela, the word game"};
  app.add_option("--content", o.contentRoot, "folder that holds assets/");
  app.add_option("--scenes", o.sceneDir, "folder of the scene files");
  app.add_option("--theme", o.themePath, "the look (default: <scenes>/theme.json)");
  app.add_option("--scene", o.firstScene, "scene to open with");
  app.add_option("--profile", o.profile, "name of the player's data folder");
  app.add_option("--width", o.width, "window width")->check(CLI::Range(200, 8000));
  app.add_option("--height", o.height, "window height")->check(CLI::Range(200, 8000));
  app.add_option("--fps", o.fps, "frames a second")->check(CLI::Range(1.0, 240.0));
  app.add_option("--backend-url", o.backendUrl,
                 "backend address, ws://host:port/backend (or QUORVELA_BACKEND_URL); several, "
                 "comma-separated: the nodes of one cluster, tried in turn; none: quorvela "
                 "starts quorvela-server itself");
  app.add_option("--words-url", o.wordsUrl,
                 "word service base address, https://host:port (or QUORVELA_WORDS_URL)");
  app.add_option("--http-url", o.httpUrl,
                 "development pages base address, http://host:port (or QUORVELA_HTTP_URL)");
  app.add_option("--words-cert", o.wordsCert,
                 "the word service's certificate to trust (or QUORVELA_WORDS_CERT)");
  bool headlessMatch = false;
  app.add_flag("--headless-match", headlessMatch,
               "play one guest through a whole match against bots without a window, and print "
               "an account of every round (runs quorvela-bot --match-account)");
  app.add_option("--server-ready-seconds", o.serverReadySeconds,
                 "how long the background server may take to start")
      ->check(CLI::Range(1.0, 600.0));
  // This macro returns from main on --help or a bad value, so neither a server nor a window is
  // started in those cases.
  CLI11_PARSE(app, argc, argv);
  // Has to wait until parsing is done, so that --scenes moves the default theme as well: --scenes
  // /s gives /s/theme.json.
  if (o.themePath.empty())
    o.themePath = o.sceneDir + "/theme.json";
  // A flag wins over its variable, since only values still empty are filled. This must come before
  // the server is chosen below, which depends on them.
  for (auto [value, env] :
       {std::pair{&o.backendUrl, "QUORVELA_BACKEND_URL"},
        std::pair{&o.wordsUrl, "QUORVELA_WORDS_URL"}, std::pair{&o.httpUrl, "QUORVELA_HTTP_URL"},
        std::pair{&o.wordsCert, "QUORVELA_WORDS_CERT"}})
    if (value->empty())
      *value = Env(env);
  const fs::path self = SelfPath(argv[0]);

  // The match account: the same game, played by a scripted guest, told as text.
  if (headlessMatch) {
    // Handled ahead of the display check, so the account also runs on a machine with no screen.
    const fs::path bot = FindBot(self);
    if (bot.empty()) {
      std::fprintf(stderr, "quorvela: quorvela-bot was not found beside quorvela\n");
      return 2;
    }
    // args points into this string's buffer, so it must stay alive and unchanged until execv. The
    // array ends with a null pointer, as execv requires.
    std::string program = bot.string();
    char* args[] = {program.data(), const_cast<char*>("--match-account"), nullptr};
    ::execv(program.c_str(), args);
    // Reached only when execv fails; on success the bot has replaced this process.
    std::fprintf(stderr, "quorvela: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    return 2;
  }

  // Without a display there is nothing to show; say so plainly, and where the
  // game can be played without one.
  if (!HaveDisplay()) {
    std::fprintf(stderr,
                 "quorvela: no display (DISPLAY and WAYLAND_DISPLAY are not set).\n"
                 "quorvela is the game with a window; run it on a desktop, or under Xvfb: "
                 "xvfb-run -a quorvela\n"
                 "To watch a whole match without a window: quorvela --headless-match "
                 "(./scripts/run.sh --headless-match), or run quorvela-bot (see "
                 "docs/quorvela-bot.md).\n");
    return 2;
  }

  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  // The server: the one configured, one already listening on this machine
  // (a second window), or our own in the background.
  const fs::path data = qv::DefaultDataFolder(o.profile);
  // A sibling of the profile's folder, not a child: if data is /d/default, the server's files go
  // to /d/.server.
  const fs::path serverDir = data.parent_path() / ".server";
  qv::GameSettings settings;
  std::unique_ptr<qv::app::BackgroundServer> server;
  // Any one of the three addresses is enough to rule out both the probe of the local port and a
  // server of our own. A certificate alone is not.
  if (!o.backendUrl.empty() || !o.wordsUrl.empty() || !o.httpUrl.empty()) {
    std::vector<std::string> lines;
    std::vector<std::string> backends;
    // Splits at commas and drops empty pieces: "a,,b" yields a and b. The <= lets at reach the end
    // once; the last piece then sets it past the end and stops the loop.
    for (size_t at = 0; at <= o.backendUrl.size();) {
      size_t comma = o.backendUrl.find(',', at);
      if (comma == std::string::npos)
        comma = o.backendUrl.size();
      if (comma > at)
        backends.push_back(o.backendUrl.substr(at, comma - at));
      at = comma + 1;
    }
    // These lines have the form "service address", so SettingsForEndpoints can read them as it
    // reads those a started server reports.
    if (!backends.empty())
      lines.push_back("backend " + backends.front());
    if (!o.wordsUrl.empty())
      lines.push_back("words " + o.wordsUrl + "/");
    if (!o.httpUrl.empty())
      lines.push_back("http " + o.httpUrl + "/");
    settings = qv::app::SettingsForEndpoints(settings, lines, o.wordsCert);
    // The first address is already the main one, so for "a,b,c" the fallbacks are b and c, in the
    // order given.
    if (backends.size() > 1)
      settings.backendFallbackUrls.assign(backends.begin() + 1, backends.end());
  } else if (qv::app::SomethingListens("127.0.0.1", 4010, 0.5)) {
    spdlog::info("a server already listens on 127.0.0.1:4010; using it");
    // Only the certificate is set here; the addresses stay at the GameSettings defaults. One given
    // by the user goes before any found on disk.
    settings.wordServiceCaFile = o.wordsCert.empty() ? KnownCertFile(serverDir) : o.wordsCert;
  } else if (auto program = qv::app::FindServerProgram(self, Env("PATH"))) {
    qv::app::BackgroundServerOptions so;
    so.program = *program;
    so.dataDir = serverDir;
    so.readySeconds = o.serverReadySeconds;
    std::string error;
    // Null on failure, with the reason in error. In the other branches server stays null too, and
    // the shutdown at the end relies on that.
    server = qv::app::BackgroundServer::Start(so, &error);
    if (server) {
      spdlog::info("started {} (pid {}) in the background", program->string(), server->pid());
      // The addresses come from what the server reported, not from assumed ports.
      settings = qv::app::SettingsForEndpoints(
          settings, server->Lines(),
          o.wordsCert.empty() ? server->CertFile().string() : o.wordsCert);
    } else {
      // Not fatal: the window still opens, with the default settings.
      std::fprintf(stderr, "quorvela: the game's server did not start: %s\n", error.c_str());
    }
  } else {
    std::fprintf(stderr,
                 "quorvela: no server configured and quorvela-server was not found beside "
                 "quorvela or on PATH; the game will say it cannot connect.\n");
  }

  qv::sdl::WindowOptions wo;
  wo.width = o.width;
  wo.height = o.height;
  wo.themePath = o.themePath;
  wo.assets = qv::sdl::AssetPaths{o.contentRoot, o.contentRoot + "/assets"};
  std::string error;
  auto window = qv::sdl::Window::Open(wo, &error);
  if (!window) {
    std::fprintf(stderr,
                 "quorvela: %s\nquorvela is the game with a window; it needs a display to run.\n",
                 error.c_str());
    return 2;
  }

  int exitCode = 0;
  {
    qv::WorldServices services;
    auto device = std::make_unique<qv::DesktopDevice>();
    // Kept because ownership moves into services on the next line, while the quit handler and the
    // screen size still have to be set. It must not be used after the world's block ends.
    qv::DesktopDevice* devicePtr = device.get();
    services.device = std::move(device);
    auto audio = std::make_unique<qv::sdl::SdlAudio>(wo.assets);
    qv::sdl::SdlAudio* audioPtr = audio.get();
    services.audio = std::move(audio);
    services.settings = settings;

    qv::World world(qv::MakeWorldServices(std::move(services), data));
    devicePtr->SetQuitHandler([&world] { world.RequestQuit(); });
    {
      // The real size may differ from the one requested, so it is read back, and before the scene
      // loads.
      int w = 0, h = 0;
      SDL_GetWindowSize(window->sdlWindow(), &w, &h);
      devicePtr->SetScreenSize(w, h);
    }
#ifdef QV_HAVE_GAME
    // Takes the world itself, so it can only be added once the world exists.
    world.services().ads = std::make_unique<qv::NetworkAdSdk>(world, settings.ads);
    // Must come before LoadScene, or the scene would load without its controllers.
    qv::RegisterGameControllers(world.registry());
#else
    spdlog::warn("built without the game library: scenes load without their controllers");
#endif
    world.SetSceneDirectory(o.sceneDir);
    auto loaded = world.LoadScene(o.firstScene);
    if (!loaded.ok) {
      std::fprintf(stderr, "quorvela: cannot open the scene %s:\n%s\n", o.firstScene.c_str(),
                   loaded.error.c_str());
      exitCode = 1;
    } else {
      // Taken after the scene has loaded, so loading time does not count towards the first frame.
      Uint64 last = SDL_GetPerformanceCounter();
      const double freq = static_cast<double>(SDL_GetPerformanceFrequency());
      qv::RunRealtime(world, o.fps, [&] {
        Uint64 now = SDL_GetPerformanceCounter();
        // Counter ticks to seconds: 16,000,000 ticks at 1,000,000,000 a second give 0.016.
        double dt = static_cast<double>(now - last) / freq;
        last = now;
        // Returning false ends the loop, on a stop signal or when PumpEvents says so.
        if (stopRequested || !window->PumpEvents(world))
          return false;
        // Read again each frame, so the device follows a resized window.
        int w = 0, h = 0;
        SDL_GetWindowSize(window->sdlWindow(), &w, &h);
        devicePtr->SetScreenSize(w, h);
        audioPtr->Update(world);
        window->Render(world, dt);
        window->Present();
        return true;
      });
    }
  }
  // The world has said goodbye to the server; now the server may go.
  window.reset();
  // A server that was already listening, or was configured, is left running: server is null then.
  if (server && !server->Stop())
    spdlog::warn("the background server did not stop cleanly; see {}", server->LogFile().string());
  return exitCode;
}
