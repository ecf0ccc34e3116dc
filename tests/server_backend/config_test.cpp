// Where settings come from: flags over environment over file over defaults,
// strict file reading, and secrets that never show in the dump.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "qv/server/common/config.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using server::ConfigResult;
using server::LoadConfig;

// Runs LoadConfig through Load, which supplies a made-up command line and an environment lookup
// backed by a map, so each case states its own sources. TempDir holds the config files the cases
// name and deletes them at the end of the scope, so it has to outlive the Load calls that read
// them. Most checks walk a table of cases under SCOPED_TRACE. The last test also passes loaded
// configs to PrepareDataDir, which works on a real directory.
struct TempDir {
  fs::path path;
  TempDir() {
    // The process id separates test processes running at once, and the object's address separates
    // two TempDirs alive in the same process.
    path = fs::temp_directory_path() / ("qv_config_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the whole test run.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string Write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller can pass the path on.
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

ConfigResult Load(std::vector<std::string> args, std::map<std::string, std::string> env) {
  // The program name takes slot 0, so the callers list only real arguments.
  args.insert(args.begin(), "quorvela-server");
  // The pointers are collected after the insert, which may move the strings. They point into args,
  // so args must stay unchanged until LoadConfig returns.
  std::vector<const char*> argv;
  for (auto& a : args)
    argv.push_back(a.c_str());
  return LoadConfig(static_cast<int>(argv.size()), argv.data(),
                    [env](const std::string& k) -> std::optional<std::string> {
                      auto it = env.find(k);
                      // An unset name gives nullopt, which keeps it distinct from a variable set
                      // to an empty string.
                      if (it == env.end())
                        return std::nullopt;
                      return it->second;
                    });
}

TEST(ServerConfig, LaterSourcesWinForEverySetting) {
  TempDir dir;
  // test_mode stands before the first table header because TOML assigns any key after a header to
  // that table.
  std::string file = dir.Write("a.toml",
                               "test_mode = true\n"
                               "[backend]\nport = 5010\n"
                               "[round]\nword_entry_seconds = 30\n"
                               "[words]\nandroid_version = \"2.0.0\"\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int port;
    double wordEntry;
    std::string version;
  };
  // In the last case the port is 5010 in the file, 6010 in the environment and 0 on the command
  // line, so 0 wins; this also shows that a zero flag counts as given. No flag or variable sets
  // the word entry time there, so the file's 30 stays.
  const std::vector<Case> cases = {
      {"defaults", {}, {{"HOME", "/h"}}, 4010, 41, "1.0.0"},
      {"file", {"--config", file}, {}, 5010, 30, "2.0.0"},
      {"file named by env", {}, {{"QV_CONFIG", file}}, 5010, 30, "2.0.0"},
      {"env over file",
       {"--config", file},
       {{"QV_BACKEND_PORT", "6010"}, {"QV_ROUND_WORD_ENTRY_SECONDS", "20.5"}},
       6010,
       20.5,
       "2.0.0"},
      {"flags over env",
       {"--config", file, "--backend-port", "0", "--words-android-version", "3.1"},
       {{"QV_BACKEND_PORT", "6010"}, {"QV_WORDS_ANDROID_VERSION", "9"}},
       0,
       30,
       "3.1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConfigResult r = Load(tc.args, tc.env);
    ASSERT_FALSE(r.exitNow) << r.message;
    EXPECT_EQ(r.config.backendPort, tc.port);
    EXPECT_DOUBLE_EQ(r.config.round.wordEntrySeconds, tc.wordEntry);
    EXPECT_EQ(r.config.androidVersion, tc.version);
    // Only the file turns test mode on, and the expression infers whether a case uses the file:
    // two or more arguments, or QV_CONFIG. A new case with other flags but no file would break
    // that inference.
    EXPECT_EQ(r.config.testMode, tc.args.size() >= 2 || tc.env.count("QV_CONFIG"));
  }
}

TEST(ServerConfig, DataDirectoryAndStorageFollowTheEnvironment) {
  ConfigResult xdg = Load({}, {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}});
  // XDG_DATA_HOME beats HOME and gets just the application name appended, whereas HOME alone also
  // gets .local/share.
  EXPECT_EQ(xdg.config.dataDir, "/x/quorvela-server");
  EXPECT_EQ(xdg.config.storage, "sqlite:/x/quorvela-server/quorvela.db");
  EXPECT_EQ(Load({}, {{"HOME", "/h"}}).config.dataDir, "/h/.local/share/quorvela-server");
  ConfigResult flag = Load({"--data-dir", "/d"}, {{"HOME", "/h"}});
  // A directory given by flag is used as it stands, and the certificate and database paths are
  // derived from it, not from HOME.
  EXPECT_EQ(flag.config.tlsCertFile, "/d/words_cert.pem");
  EXPECT_EQ(flag.config.storage, "sqlite:/d/quorvela.db");
}

TEST(ServerConfig, MistakesAreReportedNotGuessed) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  // The files are written while this table is built, so they exist before the loop starts. "80x"
  // begins with a valid number, which catches a parser that stops at the first bad character, and
  // 70000 lies above the highest port, 65535.
  const std::vector<Case> cases = {
      {"unknown file key", {"--config", dir.Write("u.toml", "[backend]\nprot = 1\n")}, {}},
      {"wrong file type", {"--config", dir.Write("t.toml", "[backend]\nport = \"x\"\n")}, {}},
      {"broken file", {"--config", dir.Write("b.toml", "[backend\n")}, {}},
      {"missing file", {"--config", (dir.path / "none.toml").string()}, {}},
      {"bad env number", {}, {{"QV_HTTP_PORT", "80x"}}},
      {"port out of range", {"--words-port", "70000"}, {}},
      {"unknown flag", {"--no-such-thing"}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConfigResult r = Load(tc.args, tc.env);
    EXPECT_TRUE(r.exitNow);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_FALSE(r.message.empty());
  }
}

TEST(ServerConfig, DumpHidesSecretsAndDataDirKeepsAPrivateSecret) {
  TempDir dir;
  ConfigResult r = Load({"--data-dir", dir.path.string(), "--storage-connection",
                         "host=db password=hunter2-pw", "--secrets-server-secret", "s3cr3t-value"},
                        {});
  ASSERT_FALSE(r.exitNow) << r.message;
  std::string dump = server::RedactedDump(r.config);
  EXPECT_EQ(dump.find("hunter2-pw"), std::string::npos);
  EXPECT_EQ(dump.find("s3cr3t-value"), std::string::npos);
  // Without this check an empty dump would pass the two searches above.
  EXPECT_NE(dump.find("port = 4010"), std::string::npos);

  // The test never creates the "data" subdirectory itself, so this also covers a first start
  // without one.
  server::ServerConfig a = Load({"--data-dir", (dir.path / "data").string()}, {}).config;
  server::PrepareDataDir(a);
  ASSERT_GE(a.serverSecret.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "data" / "server_secret").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second config is loaded afresh with the same arguments, so an equal secret shows that it
  // carries over to a later start.
  server::ServerConfig b = Load({"--data-dir", (dir.path / "data").string()}, {}).config;
  server::PrepareDataDir(b);
  EXPECT_EQ(b.serverSecret, a.serverSecret);
}

}  // namespace
}  // namespace qv::test
