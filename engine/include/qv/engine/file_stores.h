#pragma once
// The desktop's stored settings and protected token store: one small JSON
// file each in the player's data folder. Every change is written at once and
// atomically (temp file in the same folder, fsync, rename over, fsync the
// folder), so a crash leaves either the old file or the new one, never half
// of one.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <variant>

#include "qv/platform/key_value_store.h"

namespace qv {

// $XDG_DATA_HOME/quorvela/<profile>, else ~/.local/share/quorvela/<profile>.
// A profile name is used only when it is a plain file name of letters,
// digits, '-', '_' and '.', so that it can never walk out of the data folder;
// any other name becomes "default".
std::filesystem::path DefaultDataFolder(const std::string& profile = "default");

// How a store writes its file. beforeCommit runs after the temp file is
// synced and before it is renamed over the real one; crash tests stop the
// process there.
struct StoreFileOptions {
  std::function<void(const std::filesystem::path& temp)> beforeCommit;
};

// The JSON file under both stores. Internal, shared by the two.
class StoreFile {
 public:
  StoreFile(std::filesystem::path file, bool ownerOnly, StoreFileOptions options);
  const std::filesystem::path& Path() const { return file_; }
  enum class ReadResult { kMissing, kRead, kRefused };
  // The file's text. A file that may not be read is refused and logged.
  ReadResult Read(std::string& text);
  // Replaces the file with text atomically; false (and logged) on failure.
  bool Write(const std::string& text);
  // Moves a damaged file aside (kept for a look later) and logs it once.
  void SetAside(const std::string& why);

 private:
  std::filesystem::path file_;
  bool ownerOnly_;
  StoreFileOptions options_;
};

class FileKeyValueStore : public KeyValueStore {
 public:
  // Opens (or starts) <folder>/prefs.json. The folder is created when missing.
  explicit FileKeyValueStore(const std::filesystem::path& folder, StoreFileOptions options = {});

  int GetInt(const std::string& key, int fallback = 0) const override;
  std::string GetString(const std::string& key, const std::string& fallback = "") const override;
  bool HasKey(const std::string& key) const override;
  void SetInt(const std::string& key, int value) override;
  void SetString(const std::string& key, const std::string& value) override;
  void DeleteKey(const std::string& key) override;
  void DeleteAll() override;
  void Save() override;

  const std::filesystem::path& FilePath() const { return file_.Path(); }

 private:
  using Value = std::variant<int, std::string>;
  void Load();
  StoreFile file_;
  std::map<std::string, Value> values_;
};

// The social access token lives here, apart from the settings, in a file only
// its owner may read (created 0600). A file that anyone else may read or that
// belongs to someone else is refused and logged: its token counts as leaked,
// the store starts empty and the next write replaces the file with a private
// one.
//
// A desktop secret service (a keyring reached over the session bus) would slot
// in as another ProtectedStore chosen at start-up; we keep the file so the
// game runs on machines and in tests without one.
class FileProtectedStore : public ProtectedStore {
 public:
  // Opens (or starts) <folder>/secrets.json.
  explicit FileProtectedStore(const std::filesystem::path& folder, StoreFileOptions options = {});

  std::optional<std::string> Get(const std::string& key) const override;
  void Set(const std::string& key, const std::string& value) override;
  void Delete(const std::string& key) override;
  void DeleteAll() override;

  const std::filesystem::path& FilePath() const { return file_.Path(); }

 private:
  void Save();
  StoreFile file_;
  std::map<std::string, std::string> values_;
};

}  // namespace qv
