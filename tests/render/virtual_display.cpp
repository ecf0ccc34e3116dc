/*
 * Runs one Xvfb child per process and points DISPLAY at it, with its pid in a variable that
 * starting, stopping and the pid query share. Starting tries display numbers upward until a
 * server's socket appears, moving on when the child exits first. The pid is stored after that, so
 * a failed start leaves nothing to stop.
 */
#include "virtual_display.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::testing {

namespace {
pid_t server = -1;
}

int VirtualDisplayPid() {
  return server;
}

std::string StartVirtualDisplay() {
  if (server > 0)
    return {};
  const char* keep = std::getenv("QV_RENDER_USE_DISPLAY");
  if (keep && std::string(keep) == "1" && std::getenv("DISPLAY"))
    return {};
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  namespace fs = std::filesystem;
  // The pid spreads the starting points of processes running side by side: pid 4321 gives 120 +
  // 121, so its search begins at 241.
  for (int n = 120 + static_cast<int>(getpid() % 200); n < 1000; ++n) {
    std::error_code ec;
    if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock", ec) ||
        fs::exists("/tmp/.X11-unix/X" + std::to_string(n), ec))
      continue;
    char displayText[16];
    std::snprintf(displayText, sizeof displayText, ":%d", n);
    const std::string display = displayText;
    pid_t pid = fork();
    if (pid < 0)
      return "fork failed";
    if (pid == 0) {
      // Quiet: its warnings about fonts and extensions are not ours.
      if (freopen("/dev/null", "w", stderr)) {
      }
      execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "2400x2600x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready when its socket appears; gone when another process took the number.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool up = false, died = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG returns 0 while the child runs; a match also reaps it before the next number is
      // tried.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        died = true;
        break;
      }
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n), ec)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (died)
      continue;
    if (!up) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return "Xvfb did not come up on " + display;
    }
    server = pid;
    setenv("DISPLAY", display.c_str(), 1);
    std::atexit(StopVirtualDisplay);
    return {};
  }
  return "no free display number for Xvfb";
}

void StopVirtualDisplay() {
  if (server <= 0)
    return;
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  // Makes a second call, such as the atexit one after an explicit stop, return early.
  server = -1;
}

}  // namespace qv::testing
