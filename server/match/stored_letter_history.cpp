/*
 * Remembers played letters in memory and passes reads and writes to storage as jobs through
 * submit_. Load merges stored letters in when its job runs, while Record and Forget change memory
 * first, so Played sees them at once. A failing storage call is logged and the round goes on with
 * what memory holds.
 */
#include "qv/server/match/stored_letter_history.h"

#include <spdlog/spdlog.h>

namespace qv::server {

StoredLetterHistory::StoredLetterHistory(Submit submit) : submit_(std::move(submit)) {}

void StoredLetterHistory::Load(const std::vector<std::string>& userIds) {
  // The job holds a weak pointer, so a read that ends after the match finds no history and does
  // nothing.
  std::weak_ptr<StoredLetterHistory> self = weak_from_this();
  submit_([self, userIds](Storage& storage) {
    std::map<std::string, std::map<int, std::set<int>>> read;
    for (const auto& user : userIds) {
      try {
        read[user] = storage.LoadPlayedLetters(user);
      } catch (const std::exception& e) {
        // The round goes on; it may offer a letter played before.
        spdlog::warn("letters: cannot read a player's letters: {}", e.what());
      }
    }
    auto history = self.lock();
    if (!history)
      return;
    std::lock_guard lock(history->mutex_);
    for (auto& [user, letters] : read) {
      // A player forgotten while the read was under way stays forgotten; the old letters would
      // otherwise come back. The rest is inserted, not assigned, which keeps letters recorded
      // meanwhile.
      if (history->forgotten_.count(user) != 0)
        continue;
      for (auto& [language, set] : letters)
        history->played_[user][language].insert(set.begin(), set.end());
    }
  });
}

std::set<int> StoredLetterHistory::Played(const std::string& userId, int language) const {
  std::lock_guard lock(mutex_);
  auto user = played_.find(userId);
  if (user == played_.end())
    return {};
  auto letters = user->second.find(language);
  return letters == user->second.end() ? std::set<int>{} : letters->second;
}

void StoredLetterHistory::Record(const std::string& userId, int language, int letterIndex) {
  {
    std::lock_guard lock(mutex_);
    played_[userId][language].insert(letterIndex);
  }
  // The lock is released before the job is submitted and covers the memory change alone.
  submit_([userId, language, letterIndex](Storage& storage) {
    try {
      storage.RecordLetter(userId, language, letterIndex);
    } catch (const std::exception& e) {
      spdlog::warn("letters: cannot record a letter: {}", e.what());
    }
  });
}

void StoredLetterHistory::Forget(const std::string& userId) {
  {
    std::lock_guard lock(mutex_);
    played_.erase(userId);
    forgotten_.insert(userId);
  }
  submit_([userId](Storage& storage) {
    try {
      storage.ForgetLetters(userId);
    } catch (const std::exception& e) {
      spdlog::warn("letters: cannot clear a player's letters: {}", e.what());
    }
  });
}

}  // namespace qv::server
