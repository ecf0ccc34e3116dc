// quorvela-server: with no arguments it serves on loopback with the default
// settings, prints one line per service and runs until SIGINT or SIGTERM.

#include <signal.h>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <exception>
#include <iostream>

#include "qv/server/app/server_app.h"
#include "qv/server/common/config.h"

int main(int argc, char** argv) {
  using namespace qv::server;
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
