#pragma once
// Letter history kept in storage, so that the rounds of one match see the
// letters of the rounds before whichever relay (thread or process) runs them.
// One instance per match: it reads its players' letters when it is made and
// serves the round script from memory, and writes every letter given behind,
// so the relay's thread never waits on the database.

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qv/server/round/round_script.h"
#include "qv/server/storage/storage.h"

namespace qv::server {

class StoredLetterHistory final : public round::LetterHistory,
                                  public std::enable_shared_from_this<StoredLetterHistory> {
 public:
  // Runs a job on the storage's own thread, in submission order.
  using Submit = std::function<void(std::function<void(Storage&)>)>;

  explicit StoredLetterHistory(Submit submit);
  // Reads the players' letters (a later round of their match). A player
  // forgotten before the read completes stays forgotten.
  void Load(const std::vector<std::string>& userIds);

  std::set<int> Played(const std::string& userId, int language) const override;
  void Record(const std::string& userId, int language, int letterIndex) override;
  void Forget(const std::string& userId) override;

 private:
  Submit submit_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<int, std::set<int>>> played_;
  std::set<std::string> forgotten_;
};

}  // namespace qv::server
