// quorvela-server: with no arguments it serves on loopback with the default
// settings, prints one line per service and runs until SIGINT or SIGTERM.
//
//   quorvela-server learned-words list [settings...]
//   quorvela-server learned-words remove <0|1> <category> <letter> <word> [settings...]
// lists or removes the words the players' uploads taught the bots (a running
// server notices a removal within uploads.learned_reload_seconds).

#include <signal.h>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "qv/server/app/server_app.h"
#include "qv/server/common/config.h"
#include "qv/server/storage/storage.h"
#include "qv/server/wordindex/learned_words.h"

namespace {

int LearnedWords(int argc, char** argv) {
  using namespace qv::server;
  const std::string verb = argc > 2 ? argv[2] : "";
  const int operands = verb == "remove" ? 4 : 0;
  if ((verb != "list" && verb != "remove") || argc < 3 + operands) {
    std::cerr << "usage: quorvela-server learned-words list [settings...]\n"
                 "       quorvela-server learned-words remove <0|1> <category> <letter> <word>"
                 " [settings...]\n";
    return 2;
  }
  std::vector<const char*> rest = {argv[0]};
  for (int i = 3 + operands; i < argc; ++i)
    rest.push_back(argv[i]);
  ConfigResult loaded =
      LoadConfig(static_cast<int>(rest.size()), rest.data(), ProcessEnvironment());
  if (loaded.exitNow) {
    (loaded.exitCode == 0 ? std::cout : std::cerr) << loaded.message << "\n";
    return loaded.exitCode;
  }
  try {
    ResolvePaths(loaded.config, ProcessEnvironment());
    PrepareDataDir(loaded.config);
    auto storage = OpenStorage(loaded.config.storage);
    storage->Migrate();
    if (verb == "list") {
      for (const auto& w : storage->ListLearnedWords())
        std::cout << w.language << "\t" << w.category << "\t" << w.letter << "\t" << w.word << "\n";
      return 0;
    }
    const std::string language = argv[3];
    if (language != "0" && language != "1") {
      std::cerr << "quorvela-server: language must be 0 (English) or 1 (Arabic)\n";
      return 2;
    }
    const auto lang = static_cast<qv::wordindex::Language>(language == "1");
    const std::string key = qv::wordindex::WordKey(lang, argv[6]);
    if (!storage->RemoveLearnedWord(static_cast<int>(lang), argv[4], argv[5], key)) {
      std::cerr << "quorvela-server: no such learned word\n";
      return 1;
    }
    std::cout << "removed\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "quorvela-server: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv::server;
  if (argc > 1 && std::string(argv[1]) == "learned-words")
    return LearnedWords(argc, argv);
  ConfigResult loaded = LoadConfig(argc, argv, ProcessEnvironment());
  if (loaded.exitNow) {
    (loaded.exitCode == 0 ? std::cout : std::cerr) << loaded.message << "\n";
    return loaded.exitCode;
  }
  if (loaded.printConfig) {
    std::cout << RedactedDump(loaded.config);
    return 0;
  }
  // Logs go to stderr; stdout carries only the lines that say where we listen.
  spdlog::set_default_logger(spdlog::stderr_color_mt("quorvela"));
  spdlog::set_level(spdlog::level::from_str(loaded.config.logLevel));

  // Block the stop signals before any thread starts, so that only sigwait
  // below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  ServerApp app(loaded.config);
  try {
    app.Start();
  } catch (const std::exception& e) {
    std::cerr << "quorvela-server: " << e.what() << "\n";
    return 1;
  }
  for (const std::string& line : app.Endpoints())
    std::cout << line << "\n";
  std::cout << "data " << app.Config().dataDir << "\n";
  std::cout << "ready" << std::endl;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  spdlog::info("stopping on signal {}", sig);
  app.Stop();
  return 0;
}
