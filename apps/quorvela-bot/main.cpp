// quorvela-bot: headless scripted players on the real game library against
// a real quorvela-server. See docs/quorvela-bot.md.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include "qv/bot/bot_runner.h"
#include "qv/bot/load_run.h"
#include "qv/bot/match_account.h"

namespace fs = std::filesystem;

namespace {

// At most this much of a script file is read: a script is a few lines per
// client.
constexpr std::streamsize kMaxScriptBytes = 1 << 20;

// Appends to lines and stops once the vector holds 64 in total, counting what was there before the
// call. Returns false only when the file cannot be opened; an empty file is a success that adds
// nothing.
bool ReadLines(const fs::path& file, std::vector<std::string>& lines) {
  std::ifstream in(file);
  if (!in)
    return false;
  std::string l;
  while (lines.size() < 64 && std::getline(in, l))
    lines.push_back(l);
  return true;
}

}  // namespace

// Reads the options, turns them into BotRunOptions, runs the bots and writes out their reports.
// The exit code is 0 when all clients finished without errors, 1 when the run fell short and 2
// when the options or the files they name cannot be used; --match-account returns the code of
// RunMatchAccount instead.
int main(int argc, char** argv) {
  std::string backendUrl, wordsUrl, httpUrl, wordsCert, serverDataDir, endpointsFile;
  std::string scriptFile, votes = "allTrue", profileRoot, reportDir = "bot-reports";
  std::string logLevel = "warn";
  int clients = 1, formMatchWith = 0;
  double timeScale = 1, deadline = 120, fps = 60;
  uint64_t seed = 0;
  bool matchmaking = false, playTogether = false, matchAccount = false, load = false;

  CLI::App app{"quorvela-bot: headless scripted players against a quorvela-server"};
  app.add_option("--backend-url", backendUrl, "backend WebSocket address (ws://host:port/backend)");
  app.add_option("--words-url", wordsUrl, "word service base address (https://host:port)");
  app.add_option("--http-url", httpUrl, "development pages base address (http://host:port)");
  app.add_option("--words-cert", wordsCert, "the word service's certificate (PEM) to trust");
  app.add_option("--server-data-dir", serverDataDir,
                 "the server's data dir: words_cert.pem, and endpoints.txt (the server's output) "
                 "when present");
  app.add_option("--server-endpoints", endpointsFile,
                 "a file holding the lines quorvela-server printed");
  app.add_option("--clients", clients, "number of clients (up to 1000; with --load 20000)")
      ->check(CLI::Range(1, 20000));
  app.add_flag("--load", load,
               "load run: every client plays whole matches through matchmaking; a progress line "
               "each second and a summary instead of per-client lines");
  app.add_option("--script", scriptFile, "script file (JSON)");
  app.add_option("--votes", votes, "vote policy: allTrue, allFalse, random, trueUnlessEmpty");
  app.add_option("--time-scale", timeScale, "game clock speed")->check(CLI::Range(0.01, 100.0));
  app.add_option("--deadline", deadline, "give up after this many real seconds")
      ->check(CLI::Range(1.0, 86400.0));
  app.add_option("--form-match-with", formMatchWith,
                 "groups of N clients get a match from the server's test mode (testCreateMatch)")
      ->check(CLI::Range(0, 6));
  app.add_flag("--matchmaking", matchmaking,
               "play whole matches through random matchmaking: winners of rounds A and B go on "
               "to the next round");
  app.add_flag("--play-together", playTogether,
               "nobody presses Play before every client has reached the play screen");
  app.add_flag("--match-account", matchAccount,
               "start a quorvela-server, play one guest through rounds A, B and C against bots "
               "and print the account of every round");
  app.add_option("--seed", seed, "seed of the clients' random numbers (client i: seed + i)");
  app.add_option("--profile-root", profileRoot,
                 "folder of the clients' profiles (default: a new temp folder)");
  app.add_option("--report-dir", reportDir, "where client-<i>.json reports go");
  app.add_option("--fps", fps, "frames a second")->check(CLI::Range(1.0, 240.0));
  app.add_option("--log-level", logLevel, "trace, debug, info, warn, error, off");
  // On a parse error or --help this macro returns from main with CLI11's own exit code.
  CLI11_PARSE(app, argc, argv);

  // Logging goes to stderr, which leaves stdout to the summary, the account and the per-client
  // lines.
  spdlog::set_default_logger(spdlog::stderr_color_mt("quorvela-bot"));
  spdlog::set_level(spdlog::level::from_str(logLevel));

  // This mode returns before the checks below, so options such as --clients and --script have no
  // effect on it.
  if (matchAccount) {
    qv::bot::MatchAccountOptions mo;
    std::error_code ec;
    // On Linux this link names the running program, however it was started. The path matters
    // because the server is looked for beside it; argv[0] is the fallback when the link cannot be
    // read.
    mo.selfExe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
      mo.selfExe = fs::absolute(argv[0], ec);
    // Time scale and deadline are handed over only when given, so that MatchAccountOptions' own
    // defaults hold otherwise, not the 1 and 120 set above.
    if (app.count("--time-scale"))
      mo.timeScale = timeScale;
    if (app.count("--deadline"))
      mo.deadlineSeconds = deadline;
    fs::create_directories(reportDir, ec);
    mo.reportFile = (fs::path(reportDir) / "match-account.json").string();
    return qv::bot::RunMatchAccount(mo, std::cout, std::cerr);
  }
  if (matchmaking && formMatchWith > 0) {
    std::cerr << "quorvela-bot: --matchmaking and --form-match-with exclude each other\n";
    return 2;
  }

  // The option's range has to admit 20000 for load runs, so the lower limit for ordinary runs is
  // checked here.
  if (clients > 1000 && !load) {
    std::cerr << "quorvela-bot: more than 1000 clients only with --load\n";
    return 2;
  }

  qv::bot::BotRunOptions o;
  std::vector<std::string> endpoints;
  // Several servers: comma-separated data folders, client i on server i % n.
  std::vector<std::string> dataDirs;
  // Splits at commas and drops empty pieces: "a,,b" gives a and b. After the last piece start lies
  // past the end, which ends the loop.
  for (size_t start = 0; start < serverDataDir.size();) {
    size_t comma = serverDataDir.find(',', start);
    if (comma == std::string::npos)
      comma = serverDataDir.size();
    if (comma > start)
      dataDirs.push_back(serverDataDir.substr(start, comma - start));
    start = comma + 1;
  }
  // With several servers each folder gets its own settings, with its own certificate, and an
  // unreadable endpoints.txt ends the program, since every listed server is needed.
  if (dataDirs.size() > 1) {
    for (const std::string& d : dataDirs) {
      std::vector<std::string> lines;
      if (!ReadLines(fs::path(d) / "endpoints.txt", lines)) {
        std::cerr << "quorvela-bot: cannot read " << d << "/endpoints.txt\n";
        return 2;
      }
      o.clientSettings.push_back(qv::bot::SettingsForEndpoints(
          qv::GameSettings{}, lines, (fs::path(d) / "words_cert.pem").string()));
    }
  } else if (!dataDirs.empty()) {
    const fs::path dir(dataDirs.front());
    // A certificate named with --words-cert wins over the one in the folder.
    if (wordsCert.empty() && fs::exists(dir / "words_cert.pem"))
      wordsCert = (dir / "words_cert.pem").string();
    // The result is ignored on purpose: with a single folder endpoints.txt is optional, and the
    // addresses can come from the other options.
    ReadLines(dir / "endpoints.txt", endpoints);
  }
  if (!endpointsFile.empty() && !ReadLines(endpointsFile, endpoints)) {
    std::cerr << "quorvela-bot: cannot read " << endpointsFile << "\n";
    return 2;
  }
  // The address options become lines like those from the files and go after them, so that
  // SettingsForEndpoints has one list to read.
  if (!backendUrl.empty())
    endpoints.push_back("backend " + backendUrl);
  if (!wordsUrl.empty())
    endpoints.push_back("words " + wordsUrl + "/");
  if (!httpUrl.empty())
    endpoints.push_back("http " + httpUrl + "/");
  o.settings = qv::bot::SettingsForEndpoints(qv::GameSettings{}, endpoints, wordsCert);

  if (!scriptFile.empty()) {
    std::ifstream in(scriptFile, std::ios::binary);
    if (!in) {
      std::cerr << "quorvela-bot: cannot read " << scriptFile << "\n";
      return 2;
    }
    // The buffer is one byte longer than the limit, which tells a file of exactly 1048576 bytes,
    // which is accepted, from a longer one. Without the extra byte a long script would be cut off
    // silently.
    std::string text(static_cast<size_t>(kMaxScriptBytes) + 1, '\0');
    in.read(text.data(), kMaxScriptBytes + 1);
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > static_cast<size_t>(kMaxScriptBytes)) {
      std::cerr << "quorvela-bot: " << scriptFile << " is larger than 1 MiB\n";
      return 2;
    }
    // With exceptions turned off, bad JSON comes back as a discarded value. ParseScript is then
    // not called and error stays empty, so the message below chooses its own words for that case.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    std::string error;
    auto script = doc.is_discarded() ? std::nullopt : qv::bot::ParseScript(doc, error);
    if (!script) {
      std::cerr << "quorvela-bot: " << scriptFile << ": "
                << (doc.is_discarded() ? "not JSON" : error) << "\n";
      return 2;
    }
    o.script = *script;
  }
  auto policy = qv::bot::ParseVotePolicy(votes);
  if (!policy) {
    std::cerr << "quorvela-bot: --votes is allTrue, allFalse, random or trueUnlessEmpty\n";
    return 2;
  }
  o.votePolicy = *policy;
  o.clients = clients;
  o.timeScale = timeScale;
  o.deadlineSeconds = deadline;
  o.formMatchWith = formMatchWith;
  // A load run plays whole matches even when --matchmaking is not given.
  o.wholeMatch = matchmaking || load;
  o.playTogether = playTogether;
  // The progress lines go to stderr, so stdout can be redirected and holds just the summary. The
  // flush makes each line show at once.
  if (load)
    o.progress = [](double elapsed, const std::vector<const qv::bot::ScriptedPlayer*>& players) {
      std::cerr << qv::bot::LoadProgressLine(elapsed, players) << std::endl;
    };
  // Without --seed the option keeps BotRunOptions' own default.
  if (app.count("--seed"))
    o.seed = seed;
  o.fps = fps;
  // The process id in the folder name keeps runs going on at the same time out of each other's
  // profiles.
  o.profileRoot = profileRoot.empty()
                      ? fs::temp_directory_path() / ("quorvela-bot-" + std::to_string(::getpid()))
                      : fs::path(profileRoot);

  qv::bot::BotRunResult result = qv::bot::RunBots(o);
  for (const std::string& e : result.errors)
    std::cerr << "quorvela-bot: " << e << "\n";
  if (load) {
    std::cout << qv::bot::LoadSummaryText(qv::bot::SummarizeLoad(result, timeScale));
    // A load run can have thousands of clients, so the report files and per-client lines are
    // skipped unless a folder was asked for. When it was, control goes on to the loop below.
    if (!app.count("--report-dir"))
      return result.allFinished && result.errors.empty() ? 0 : 1;
  }

  std::error_code ec;
  fs::create_directories(reportDir, ec);
  for (size_t i = 0; i < result.reports.size(); ++i) {
    const auto& r = result.reports[i];
    const fs::path file = fs::path(reportDir) / ("client-" + std::to_string(i) + ".json");
    std::ofstream(file) << r.dump(2) << "\n";
    std::cout << "client " << i << " " << r["stage"].get<std::string>();
    // waitingFor is empty in the report of a finished client, so it is shown just for the others.
    if (!r["finished"].get<bool>())
      std::cout << " (waiting for " << r["waitingFor"].get<std::string>() << ")";
    std::cout << " -> " << file.string() << "\n";
  }
  return result.allFinished && result.errors.empty() ? 0 : 1;
}
