// The stored settings and the protected store: values survive reopening, a
// crash mid-write leaves the previous values, a damaged file is set aside and
// kept, and the protected file stays private.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qv/engine/file_stores.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// SetUp names dir and clears leftovers but does not create it, so a test that opens a store first
// sees the folder, and its mode, as the store made them.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs side by side apart, and the test name does the same for tests
    // within one run. "profile" adds a second missing level, so a store has to create the parent
    // folder too, and removing the parent clears everything at once.
    dir = fs::temp_directory_path() /
          ("qv_store_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
          "profile";
    fs::remove_all(dir.parent_path());
  }
  void TearDown() override { fs::remove_all(dir.parent_path()); }

  // Reads raw bytes so that a file can be compared exactly with the text written to it. A file
  // that cannot be opened gives an empty string.
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Puts a file in place without going through a store. The folder may not exist yet, so it is
  // made first. The stream is a temporary that closes at the end of its statement, so the bytes
  // are in the file before a store opens it.
  void Spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  // The search may match at position 0 alone, which makes it a prefix test. It finds files whose
  // name ends in a part the test cannot predict. The iterator throws when dir does not exist.
  std::vector<fs::path> Matching(const std::string& prefix) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(prefix, 0) == 0)
        out.push_back(e.path());
    return out;
  }
  // Masks off the file type and keeps the nine permission bits. The struct starts zeroed, so a
  // missing file reads as mode 0 and fails the comparisons with 0600 or 0700.
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  fs::path dir;
};

TEST_F(StoreTest, ValuesSurviveReopeningAndKeepTheirKind) {
  {
    FileKeyValueStore prefs(dir);
    EXPECT_EQ(prefs.GetInt("Language", 7), 7);
    prefs.SetInt("Language", 1);
    // Non-ASCII text, quotes and a newline each break if the store fails to escape them in its
    // JSON.
    prefs.SetString("GuestName", "ضيف \"quoted\"\n");
    prefs.SetInt("MusicToggle", 0);
    // The lowest 32-bit int, written as a subtraction because 2147483648 alone does not fit an int
    // literal.
    prefs.SetInt("Registered", -2147483647 - 1);
  }
  EXPECT_EQ(Mode(dir), 0700u) << "the data folder is private";
  // The first store went out of scope above, so these values can come from the disk alone.
  FileKeyValueStore prefs(dir);
  EXPECT_EQ(prefs.GetInt("Language"), 1);
  EXPECT_EQ(prefs.GetString("GuestName"), "ضيف \"quoted\"\n");
  EXPECT_EQ(prefs.GetInt("Registered"), -2147483647 - 1);
  // A stored 0 still counts as present, which GetInt with its default could not show.
  EXPECT_TRUE(prefs.HasKey("MusicToggle"));
  // A key read as the other kind gives the fallback.
  EXPECT_EQ(prefs.GetInt("GuestName", 5), 5);
  EXPECT_EQ(prefs.GetString("Language", "none"), "none");

  prefs.DeleteKey("Language");
  prefs.DeleteKey("NeverThere");
  // A second store opened while prefs is still alive already misses the key, so a delete reaches
  // the file at once, without a call to Save.
  EXPECT_FALSE(FileKeyValueStore(dir).HasKey("Language"));
  EXPECT_TRUE(FileKeyValueStore(dir).HasKey("GuestName"));
  prefs.DeleteAll();
  FileKeyValueStore after(dir);
  EXPECT_FALSE(after.HasKey("GuestName"));
  EXPECT_FALSE(after.HasKey("MusicToggle"));
}

TEST_F(StoreTest, KilledBeforeTheRenameLeavesTheOldValues) {
  {
    FileKeyValueStore prefs(dir);
    prefs.SetInt("Language", 0);
    prefs.SetString("Email", "old@example.org");
  }
  // A real process is needed because the hook ends whatever process it runs in. The child leaves
  // through _exit, which skips destructors, so it does not run TearDown and delete the folder the
  // parent is about to examine.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child dies with its new values synced in the temp file, before the
    // rename that would have published them.
    StoreFileOptions crash{[](const fs::path&) { ::_exit(42); }};
    FileKeyValueStore prefs(dir, crash);
    // The write runs the hook, which exits with 42. If the hook were not reached, the child would
    // go on to exit with 0, and the parent's check for 42 would tell the two apart.
    prefs.SetInt("Language", 1);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42) << "the crash point was not reached";
  ASSERT_FALSE(Matching("prefs.json.tmp").empty());

  FileKeyValueStore prefs(dir);
  // The fallback -1 differs from the stored 0, so a lost key cannot pass for the old value.
  EXPECT_EQ(prefs.GetInt("Language", -1), 0);
  EXPECT_EQ(prefs.GetString("Email"), "old@example.org");
  EXPECT_TRUE(Matching("prefs.json.damaged").empty()) << "a leftover temp file is no damage";
}

TEST_F(StoreTest, HalfWrittenTempFileIsIgnoredAndReplacedByTheNextWrite) {
  {
    FileKeyValueStore prefs(dir);
    prefs.SetInt("GamePlaying", 1);
  }
  // The cut-off text carries 0 for a key the real file holds as 1, so reading the temp file would
  // show up as a changed value.
  Spit(dir / "prefs.json.tmp", R"({"GamePlaying": 0, "Langu)");
  FileKeyValueStore prefs(dir);
  EXPECT_EQ(prefs.GetInt("GamePlaying"), 1);
  prefs.SetInt("SoundToggle", 1);
  // The write ends by renaming its temp file into place, so the stale one must be gone as well.
  EXPECT_TRUE(Matching("prefs.json.tmp").empty());
  FileKeyValueStore again(dir);
  EXPECT_EQ(again.GetInt("GamePlaying"), 1);
  EXPECT_EQ(again.GetInt("SoundToggle"), 1);
}

TEST_F(StoreTest, DamagedFileIsSetAsideKeptAndTheStoreStartsWithDefaults) {
  struct Case {
    const char* what;
    std::string text;
  };
  // One bad value condemns the whole file. The two large numbers would look valid if narrowed
  // carelessly: 4294967296 is 2 to the 32nd and wraps to 0 in a 32-bit int, and
  // 18446744073709551615 wraps to -1 as a signed 64-bit value.
  const Case cases[] = {
      {"not JSON", "Language=1\n"},
      {"truncated", R"({"Language": 1, "GuestNa)"},
      {"empty", ""},
      {"a list", "[1, 2]"},
      {"a nested value", R"({"Language": {"value": 1}})"},
      {"a fraction", R"({"Language": 1.5})"},
      {"a number beyond int", R"({"Language": 4294967296})"},
      {"a number beyond 64 bits", R"({"Language": 18446744073709551615})"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, otherwise files set aside by earlier cases would
    // spoil the count of one.
    fs::remove_all(dir);
    Spit(dir / "prefs.json", c.text);
    FileKeyValueStore prefs(dir);
    EXPECT_FALSE(prefs.HasKey("Language")) << c.what;
    EXPECT_FALSE(fs::exists(dir / "prefs.json")) << c.what;
    auto aside = Matching("prefs.json.damaged-");
    ASSERT_EQ(aside.size(), 1u) << c.what;
    EXPECT_EQ(Slurp(aside[0]), c.text) << c.what << ": the damaged file is kept as it was";

    prefs.SetInt("Language", 1);
    EXPECT_EQ(FileKeyValueStore(dir).GetInt("Language"), 1) << c.what;
    // Still one file: the reopened store accepted the newly written settings and set nothing more
    // aside.
    EXPECT_EQ(Matching("prefs.json.damaged-").size(), 1u) << c.what;
  }
}

TEST_F(StoreTest, ProtectedStoreIsPrivateAndRefusesAFileOthersCanRead) {
  {
    FileProtectedStore secrets(dir);
    EXPECT_FALSE(secrets.Get("AT"));
    secrets.Set("AT", "token-123");
  }
  const fs::path file = dir / "secrets.json";
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(FileProtectedStore(dir).Get("AT").value_or(""), "token-123");
  EXPECT_FALSE(fs::exists(dir / "prefs.json")) << "nothing lands in the settings file";

  // Sixteen slots are more than the three messages expected, so none is pushed out and a surplus
  // one would be seen.
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = spdlog::default_logger();
  logger->sinks().push_back(ring);
  // The modes open the file to group and others, to the group alone, and to others alone, so a
  // check of just one of the two groups of bits would let a case through.
  for (unsigned mode : {0644u, 0640u, 0604u}) {
    ::chmod(file.c_str(), mode);
    FileProtectedStore secrets(dir);
    EXPECT_FALSE(secrets.Get("AT")) << std::oct << mode;
    EXPECT_EQ(Mode(file), mode) << "refusing does not touch the file";
  }
  auto lines = ring->last_formatted();
  // The default logger is shared by the whole process, so the extra sink is taken off before the
  // first ASSERT that could leave the test early.
  logger->sinks().pop_back();
  ASSERT_EQ(lines.size(), 3u);
  for (auto& line : lines) {
    EXPECT_NE(line.find("secrets.json"), std::string::npos) << line;
    EXPECT_EQ(line.find("token-123"), std::string::npos) << "a secret is never logged";
  }

  // The next write replaces the exposed file with a private one.
  FileProtectedStore secrets(dir);
  secrets.Set("AT", "token-456");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(FileProtectedStore(dir).Get("AT").value_or(""), "token-456");
  secrets.Delete("AT");
  EXPECT_FALSE(FileProtectedStore(dir).Get("AT"));
}

TEST_F(StoreTest, ProtectedStoreSetsADamagedFileAside) {
  // Valid JSON, but a number where the store keeps text. The mode is set to 0600 next so that the
  // content, not the permissions, is what gets the file rejected.
  Spit(dir / "secrets.json", R"({"AT": 5})");
  ::chmod((dir / "secrets.json").c_str(), 0600);
  FileProtectedStore secrets(dir);
  EXPECT_FALSE(secrets.Get("AT"));
  auto aside = Matching("secrets.json.damaged-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(Mode(aside[0]), 0600u);
}

TEST(DataFolder, FollowsXdgDataHomeAndNeverLeavesItForAProfileName) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  std::string keep = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  // A name that is not one plain folder name falls back to "default" as a whole; it is not trimmed
  // to its harmless part.
  const std::pair<const char*, const char*> cases[] = {
      {"default", "/data/home/quorvela/default"}, {"bot-17", "/data/home/quorvela/bot-17"},
      {"..", "/data/home/quorvela/default"},      {"../../etc", "/data/home/quorvela/default"},
      {"a/b", "/data/home/quorvela/default"},     {"", "/data/home/quorvela/default"},
  };
  for (auto& [profile, want] : cases)
    EXPECT_EQ(DefaultDataFolder(profile), fs::path(want)) << profile;
  ::setenv("XDG_DATA_HOME", "relative/path", 1);
  // A relative value is ignored, as the XDG rules require, and the built-in location is used. Two
  // levels above the profile folder is then "share".
  EXPECT_EQ(DefaultDataFolder("p").parent_path().parent_path().filename(), "share");
  if (saved)
    ::setenv("XDG_DATA_HOME", keep.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace qv
