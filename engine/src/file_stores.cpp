/*
 * Keeps settings and protected texts in two JSON files. Each store reads its file once, when
 * built, into the map values_, answers from that map, and writes the whole map back on a change.
 * StoreFile does the disk work: it checks what it reads, replaces the file in one step and can
 * move a damaged one aside. A store whose file is missing, refused or damaged starts empty.
 */
#include "qv/engine/file_stores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

namespace qv {

namespace fs = std::filesystem;

namespace {

// Bigger than any store we write by far; a file this size is not ours.
constexpr size_t kMaxStoreBytes = 4u << 20;

std::string ErrnoText() {
  return std::strerror(errno);
}

// Accepts a name usable as a single folder: "player-1" passes, while "a/b", "..", an empty name
// and anything over 64 bytes do not.
bool PlainName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 64)
    return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

// Creates every missing folder of the path, private to the player.
void MakeFolders(const fs::path& folder) {
  fs::path cur;
  for (auto& part : folder) {
    cur /= part;
    // An existing folder is the normal case and keeps its mode; 0700 applies only to those made
    // here.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      spdlog::error("cannot create the data folder {}: {}", cur.string(), ErrnoText());
  }
}

// Owns one descriptor and closes it once. Copying is off because two owners would close the same
// number twice. A negative value stands for a failed open and is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  // Closing reports the last write errors on some file systems: check it.
  bool Close() {
    int fd = fd_;
    // Forgotten before closing, so the destructor does not close the number again after the system
    // may have given it to another file.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// One write may take only part of the text: if 6 of 10 bytes go out, the next call starts at
// offset 6 with 4 left. A signal's interruption is retried; a write of 0 bytes counts as failure,
// so the loop cannot spin.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The result has 16 characters and no colons, and fits the buffer.
std::string UtcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Text that is not UTF-8 is stored with replacement characters rather than
// failing the write.
std::string Dump(const nlohmann::json& j) {
  return j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

fs::path DefaultDataFolder(const std::string& profile) {
  fs::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // The base directory rules ignore a relative XDG_DATA_HOME.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && home[0] == '/' ? home : "/tmp") / ".local" / "share";
  }
  // A profile that is not a plain name shares the folder "default", so a profile cannot lead out
  // of the data folder.
  return base / "quorvela" / (PlainName(profile) ? profile : "default");
}

// --- StoreFile ----------------------------------------------------------------

StoreFile::StoreFile(fs::path file, bool ownerOnly, StoreFileOptions options)
    : file_(std::move(file)), ownerOnly_(ownerOnly), options_(std::move(options)) {
  // Write creates the file but not its folder.
  MakeFolders(file_.parent_path());
}

// Use text only after kRead: an error halfway returns kRefused with part of the file in it.
StoreFile::ReadResult StoreFile::Read(std::string& text) {
  text.clear();
  // The protected file is never followed through a link: the link could
  // point anywhere.
  int flags = O_RDONLY | O_CLOEXEC | (ownerOnly_ ? O_NOFOLLOW : 0);
  Fd fd(::open(file_.c_str(), flags));
  if (fd.get() < 0) {
    // Normal on a first start, so it is not logged.
    if (errno == ENOENT)
      return ReadResult::kMissing;
    spdlog::error("cannot read {}: {}; starting empty", file_.string(), ErrnoText());
    return ReadResult::kRefused;
  }
  struct stat st {};
  // Checks the open descriptor, not the path, so the file examined is the one read. A folder can
  // be opened for reading too and is turned away here.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    spdlog::error("{} is not a regular file; starting empty", file_.string());
    return ReadResult::kRefused;
  }
  // The mask 077 covers the group's and others' rights: mode 0640 leaves 040 and is refused, 0600
  // leaves 0 and passes.
  if (ownerOnly_ && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
    spdlog::error(
        "{} may be read by others (mode {:o}, owner {}); its contents count as leaked and are not "
        "used",
        file_.string(), st.st_mode & 0777, st.st_uid);
    return ReadResult::kRefused;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      spdlog::error("cannot read {}: {}; starting empty", file_.string(), ErrnoText());
      return ReadResult::kRefused;
    }
    if (n == 0)
      break;
    text.append(buf, static_cast<size_t>(n));
    // Too big to be ours: let the parser call it damaged.
    if (text.size() > kMaxStoreBytes)
      break;
  }
  return ReadResult::kRead;
}

// Writes a temp file beside the real one, syncs it, then renames it over the old. Until the rename
// the old file is whole, so a false return leaves it unchanged. The temp file shares the folder
// because rename works only within one file system.
bool StoreFile::Write(const std::string& text) {
  // A temp file left by a crash is simply truncated and reused.
  fs::path temp = file_;
  temp += ".tmp";
  // The mode given here counts only for a new file, hence the fchmod below, which must come before
  // the text is written.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    spdlog::error("cannot write {}: {}", temp.string(), ErrnoText());
    return false;
  }
  // Reused temp files keep their old mode; ours are private.
  if (::fchmod(fd.get(), 0600) != 0 || !WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0 ||
      !fd.Close()) {
    spdlog::error("cannot write {}: {}", temp.string(), ErrnoText());
    ::unlink(temp.c_str());
    return false;
  }
  // Runs when the temp file is complete and closed but the old file is still in place.
  if (options_.beforeCommit)
    options_.beforeCommit(temp);
  if (::rename(temp.c_str(), file_.c_str()) != 0) {
    spdlog::error("cannot replace {}: {}", file_.string(), ErrnoText());
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself is durable only once the folder is synced.
  Fd dir(::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Only a warning, as the new file has already taken the old one's place.
  if (dir.get() < 0 || ::fsync(dir.get()) != 0)
    spdlog::warn("cannot sync the folder of {}: {}", file_.string(), ErrnoText());
  return true;
}

// Moves the damaged file away so that the next save does not overwrite it. If the move fails, the
// file stays and that save replaces it.
void StoreFile::SetAside(const std::string& why) {
  fs::path aside = file_;
  aside += ".damaged-" + UtcStamp();
  // Two damaged files within a second keep both.
  for (int n = 1; fs::exists(aside) && n < 1000; ++n) {
    aside = file_;
    aside += ".damaged-" + UtcStamp() + "-" + std::to_string(n);
  }
  if (::rename(file_.c_str(), aside.c_str()) != 0) {
    spdlog::error("{} is damaged ({}) and could not be set aside: {}; starting with defaults",
                  file_.string(), why, ErrnoText());
    return;
  }
  spdlog::warn("{} is damaged ({}); kept as {}, starting with defaults", file_.string(), why,
               aside.string());
}

// --- FileKeyValueStore --------------------------------------------------------

FileKeyValueStore::FileKeyValueStore(const fs::path& folder, StoreFileOptions options)
    : file_(folder / "prefs.json", /*ownerOnly=*/false, std::move(options)) {
  Load();
}

// Loads all or nothing: entries gather in loaded, and a single bad one sets the whole file aside
// and leaves values_ empty.
void FileKeyValueStore::Load() {
  std::string text;
  if (file_.Read(text) != StoreFile::ReadResult::kRead)
    return;
  // Without exceptions a syntax error comes back as a discarded value, tested below.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::string why;
  if (doc.is_discarded())
    why = "not JSON";
  else if (!doc.is_object())
    why = "not an object of settings";
  std::map<std::string, Value> loaded;
  if (why.empty()) {
    for (auto& [key, v] : doc.items()) {
      // The JSON library keeps non-negative whole numbers as unsigned and negative ones as signed,
      // so each kind has its own range check. 5 and -5 pass; 3000000000, 2.0 and true do not.
      if (v.is_string()) {
        loaded[key] = v.get<std::string>();
      } else if (v.is_number_unsigned() ? v.get<uint64_t>() <= INT_MAX
                                        : v.is_number_integer() && v.get<int64_t>() >= INT_MIN &&
                                              v.get<int64_t>() <= INT_MAX) {
        loaded[key] = static_cast<int>(v.get<int64_t>());
      } else {
        why = "setting '" + key + "' is neither a whole number nor a text";
        break;
      }
    }
  }
  if (!why.empty()) {
    file_.SetAside(why);
    return;
  }
  values_ = std::move(loaded);
}

// A key holding a text also gives the fallback; "5" is not converted.
int FileKeyValueStore::GetInt(const std::string& key, int fallback) const {
  auto it = values_.find(key);
  if (it == values_.end())
    return fallback;
  const int* v = std::get_if<int>(&it->second);
  return v ? *v : fallback;
}

std::string FileKeyValueStore::GetString(const std::string& key,
                                         const std::string& fallback) const {
  auto it = values_.find(key);
  if (it == values_.end())
    return fallback;
  const std::string* v = std::get_if<std::string>(&it->second);
  return v ? *v : fallback;
}

bool FileKeyValueStore::HasKey(const std::string& key) const {
  return values_.count(key) != 0;
}

// Setting the same value again skips the save, which would rewrite and sync the whole file.
// Value(5) differs from the text "5", so a change of type is saved.
void FileKeyValueStore::SetInt(const std::string& key, int value) {
  auto [it, added] = values_.try_emplace(key, value);
  if (!added) {
    if (it->second == Value(value))
      return;
    it->second = value;
  }
  Save();
}

void FileKeyValueStore::SetString(const std::string& key, const std::string& value) {
  auto [it, added] = values_.try_emplace(key, value);
  if (!added) {
    if (it->second == Value(value))
      return;
    it->second = value;
  }
  Save();
}

void FileKeyValueStore::DeleteKey(const std::string& key) {
  if (values_.erase(key))
    Save();
}

void FileKeyValueStore::DeleteAll() {
  values_.clear();
  Save();
}

void FileKeyValueStore::Save() {
  // Starts as an object so that an empty map is written as {}; a null would be rejected by Load.
  nlohmann::json doc = nlohmann::json::object();
  for (auto& [key, v] : values_)
    std::visit([&, &k = key](auto& x) { doc[k] = x; }, v);
  file_.Write(Dump(doc));
}

// --- FileProtectedStore -------------------------------------------------------

FileProtectedStore::FileProtectedStore(const fs::path& folder, StoreFileOptions options)
    : file_(folder / "secrets.json", /*ownerOnly=*/true, std::move(options)) {
  std::string text;
  // A refused file is not set aside; it stays in place and its contents are not used.
  if (file_.Read(text) != StoreFile::ReadResult::kRead)
    return;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::string why;
  if (doc.is_discarded())
    why = "not JSON";
  else if (!doc.is_object())
    why = "not an object of texts";
  std::map<std::string, std::string> loaded;
  if (why.empty()) {
    for (auto& [key, v] : doc.items()) {
      if (!v.is_string()) {
        // Names the key only, which keeps the stored value out of the log.
        why = "entry '" + key + "' is not a text";
        break;
      }
      loaded[key] = v.get<std::string>();
    }
  }
  if (!why.empty()) {
    file_.SetAside(why);
    return;
  }
  values_ = std::move(loaded);
}

// An absent key gives nullopt, which tells it apart from a stored empty text.
std::optional<std::string> FileProtectedStore::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end())
    return std::nullopt;
  return it->second;
}

void FileProtectedStore::Set(const std::string& key, const std::string& value) {
  auto [it, added] = values_.try_emplace(key, value);
  if (!added) {
    if (it->second == value)
      return;
    it->second = value;
  }
  Save();
}

void FileProtectedStore::Delete(const std::string& key) {
  // erase returns how many entries went, so an unknown key causes no write.
  if (values_.erase(key))
    Save();
}

void FileProtectedStore::DeleteAll() {
  values_.clear();
  Save();
}

void FileProtectedStore::Save() {
  // A map of texts becomes a JSON object even when empty, the form the constructor expects.
  file_.Write(Dump(nlohmann::json(values_)));
}

}  // namespace qv
