#pragma once
// The word upload service: every device posts its own player's answer of each
// category with the true and false votes it received. Every valid upload is
// stored; the uploads of signed-in players also teach the bots: a word that
// enough different accounts uploaded for a letter and category, and that
// their votes called true often enough, joins the bots' words.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qv/protocol/word_keys.h"
#include "qv/server/backend/storage_worker.h"
#include "qv/server/common/http_server.h"
#include "qv/server/wordindex/learned_words.h"
#include "qv/server/wordindex/word_index.h"

namespace qv::server {

struct WordUploadOptions {
  // POST <pathPrefix><category>, category the uploadPath of a row of kCategories.
  std::string pathPrefix = std::string(proto::words::kUploadPrefix) + "/";
  // Learning: at least this many accounts uploaded the word, their true votes
  // add up to at least minTrueVotes and to trueToFalse times the false ones.
  int64_t minAccounts = 5;
  int64_t minTrueVotes = 5;
  double trueToFalse = 4;
  // A round seats six, so an answer gets at most five votes.
  int maxVotes = 5;
  // UTF-16 units of an answer (the game's input fields hold fewer).
  size_t maxWordUnits = 32;
  // Per address: a steady rate and a burst.
  double uploadsPerSecond = 20;
  double burst = 60;
  // Uploads committed in one transaction at most.
  size_t maxBatch = 2048;
  // How long a session token's account is remembered without asking storage.
  int64_t sessionCacheMs = 60'000;
};

class WordUploadService : public std::enable_shared_from_this<WordUploadService> {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds
  WordUploadService(WordUploadOptions options, StorageWorker& worker,
                    std::shared_ptr<const wordindex::WordIndex> index,
                    std::shared_ptr<wordindex::LearnedWordLists> learned, Clock nowMs);

  // Adds the five POST routes.
  void AddRoutes(HttpRoutes& routes);
  // Answers one upload: 200 once it is stored, 4xx with an error body when it
  // is refused (nothing stored), 429 over the address's rate, 503 when the
  // storage failed.
  void Handle(const std::string& category, const HttpRequest& request, HttpReply reply);

  // Reads the learned words from storage into the bots' lists (start, and
  // after an operator removed some). Runs on the storage thread.
  void ReloadLearned(std::function<void()> done = {});

  // Uploads stored so far and words learned, for the log and benchmarks.
  uint64_t Stored() const;
  uint64_t Learned() const;

 private:
  struct Pending {
    WordUpload upload;
    std::string tokenHash;
    HttpReply reply;
  };
  bool Admit(const std::string& address);
  void Enqueue(Pending pending);
  void Schedule();
  StorageWorker::Done StoreQueued(Storage& storage);
  std::string ResolveUser(Storage& storage, const std::string& tokenHash, int64_t now);
  // A word the stored uploads taught, for the bots' lists once committed.
  struct NewWord {
    wordindex::Language language;
    wordindex::Category category;
    int letter;
    std::string word, categoryName, letterText;
  };
  void MaybeLearn(Storage& storage, const WordTally& tally, int64_t now,
                  std::vector<NewWord>& learned);
  void Teach(const std::vector<NewWord>& words);

  WordUploadOptions options_;
  StorageWorker& worker_;
  std::shared_ptr<const wordindex::WordIndex> index_;
  std::shared_ptr<wordindex::LearnedWordLists> learned_;
  Clock nowMs_;

  mutable std::mutex mutex_;
  std::vector<Pending> queue_;
  bool inFlight_ = false;
  struct Bucket {
    double tokens = 0;
    int64_t atMs = 0;
  };
  std::unordered_map<std::string, Bucket> buckets_;
  uint64_t stored_ = 0;
  uint64_t learnedCount_ = 0;

  // Storage thread only.
  struct CachedSession {
    std::string userId;
    int64_t validUntilMs = 0;
  };
  std::unordered_map<std::string, CachedSession> sessions_;
};

}  // namespace qv::server
