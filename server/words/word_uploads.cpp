/*
 * Accepts players' words with their votes, stores them in batches and teaches well-backed words to
 * the bots. Handle checks an upload and queues it; StoreQueued later takes a batch on the storage
 * worker, stores it in one transaction and returns a callback that answers the uploaders once the
 * outcome is known. MaybeLearn records new words within that transaction, and Teach adds them to
 * the live lists after the commit. mutex_ guards the rate buckets, the queue, the in-flight flag
 * and the counters, while sessions_ is used only during storage work.
 */
#include "qv/server/words/word_uploads.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>

#include "qv/protocol/text_units.h"
#include "qv/server/common/crypto.h"
#include "qv/server/wordindex/blocklist.h"
#include "qv/server/wordindex/letters.h"

namespace qv::server {
namespace {

namespace wi = qv::wordindex;

namespace w = proto::words;

HttpResponse Refuse(int status, std::string_view code, std::string_view message) {
  nlohmann::json body = {{w::kError, {{w::kErrorCode, code}, {w::kErrorMessage, message}}}};
  return HttpResponse::Json(body.dump(), status);
}

// A vote count: a JSON whole number from 0 to the most a round can give.
std::optional<int32_t> Votes(const nlohmann::json& v, int maxVotes) {
  // A number written with a fraction, such as 3.0, is a float to the parser and is refused.
  if (!v.is_number_integer())
    return std::nullopt;
  // An unsigned value too large for int64_t turns negative here, for example 18446744073709551615
  // becomes -1, and the range check then refuses it.
  const auto n = v.get<int64_t>();
  if (n < 0 || n > maxVotes)
    return std::nullopt;
  return static_cast<int32_t>(n);
}

// Covers the control characters below space, DELETE, and the second control block from 0x80 to
// 0x9f.
bool HasControl(std::u16string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char16_t c) { return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0); });
}

// Returns an empty string when there is no usable token, which later means an upload without a
// user. The scheme must match exactly, including its capital letter and the space.
std::string BearerToken(const HttpRequest& request) {
  auto it = request.headers.find("authorization");
  if (it == request.headers.end())
    return {};
  constexpr std::string_view kBearer = "Bearer ";
  const std::string& v = it->second;
  if (v.size() <= kBearer.size() || v.compare(0, kBearer.size(), kBearer) != 0)
    return {};
  return v.substr(kBearer.size());
}

}  // namespace

WordUploadService::WordUploadService(WordUploadOptions options, StorageWorker& worker,
                                     std::shared_ptr<const wordindex::WordIndex> index,
                                     std::shared_ptr<wordindex::LearnedWordLists> learned,
                                     Clock nowMs)
    : options_(std::move(options)),
      worker_(worker),
      index_(std::move(index)),
      learned_(std::move(learned)),
      nowMs_(std::move(nowMs)) {}

void WordUploadService::AddRoutes(HttpRoutes& routes) {
  for (const proto::Category& c : proto::kCategories) {
    // A weak pointer keeps the routes from holding the service alive; a request that comes after
    // its end gets the 503. The service must already be owned by a shared_ptr when the routes are
    // added.
    std::weak_ptr<WordUploadService> weak = weak_from_this();
    std::string name(c.name);
    routes.Add("POST", options_.pathPrefix + std::string(c.uploadPath),
               [weak, name](const HttpRequest& request, HttpReply reply) {
                 if (auto self = weak.lock())
                   self->Handle(name, request, std::move(reply));
                 else
                   reply(HttpResponse::Error(503, "shutting down"));
               });
  }
}

// A token bucket per address: each admitted upload costs one token, time refills them, and burst
// is the ceiling.
bool WordUploadService::Admit(const std::string& address) {
  const int64_t now = nowMs_();
  std::lock_guard lock(mutex_);
  // Forget addresses that have been quiet long enough to have a full bucket.
  if (buckets_.size() > 100'000)
    std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.atMs > 60'000; });
  // A new address starts with a full bucket, so the refill below is for known ones only.
  auto [it, fresh] = buckets_.try_emplace(address, Bucket{options_.burst, now});
  Bucket& b = it->second;
  if (!fresh) {
    // With a burst of 5, 2 uploads per second and 1 token left, 1500 ms add 3 and give 4. Dividing
    // by 1000.0 keeps fractions, so frequent calls don't lose their refill.
    b.tokens =
        std::min(options_.burst, b.tokens + (now - b.atMs) / 1000.0 * options_.uploadsPerSecond);
    b.atMs = now;
  }
  // A refused upload costs nothing, so the address gets back in as soon as one whole token has
  // gathered.
  if (b.tokens < 1)
    return false;
  b.tokens -= 1;
  return true;
}

// Each failed check replies and returns, and only a fully checked upload moves its reply into the
// queue, so a request is answered from one place. The rate check comes first, so a refused address
// costs no JSON parsing.
void WordUploadService::Handle(const std::string& category, const HttpRequest& request,
                               HttpReply reply) {
  if (!Admit(request.remoteAddress)) {
    reply(Refuse(429, "RATE_LIMITED", "too many uploads from this address; try again later"));
    return;
  }
  if (!wi::ParseCategory(category)) {
    reply(Refuse(404, "BAD_CATEGORY", "unknown category"));
    return;
  }
  nlohmann::json body;
  try {
    // The parser refuses malformed UTF-8 inside strings as well.
    body = nlohmann::json::parse(request.body);
  } catch (const std::exception&) {
    reply(Refuse(400, "BAD_JSON", "the body is not JSON in UTF-8"));
    return;
  }
  if (!body.is_object()) {
    reply(Refuse(400, "BAD_JSON", "the body is not a JSON object"));
    return;
  }
  // The returned pointer looks into body and is null for a missing key or a value that is not a
  // string. It stays valid only while body lives and that entry is unchanged.
  auto text = [&](const char* key) -> const std::string* {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* language = text("language");
  std::optional<wi::Language> lang;
  if (language && *language == "English")
    lang = wi::Language::English;
  else if (language && *language == "Arabian")
    lang = wi::Language::Arabic;
  if (!lang) {
    reply(Refuse(400, "BAD_LANGUAGE", "language must be \"English\" or \"Arabian\""));
    return;
  }
  const std::string* letter = text("word");
  std::optional<int> letterIndex;
  if (letter)
    letterIndex = wi::LetterIndex(*lang, *letter);
  if (!letterIndex) {
    reply(Refuse(400, "BAD_LETTER", "word must be one letter of the language's wheel"));
    return;
  }
  const std::string* name = text("name");
  std::optional<std::u16string> units;
  if (name)
    units = TryUtf8ToUtf16(*name);
  const std::string key = name ? wi::WordKey(*lang, *name) : std::string();
  // The order matters: units is tested before it is read. Length is counted in UTF-16 units, so a
  // character outside the basic plane, such as most emoji, counts as two.
  if (!name || !units || key.empty() || units->size() > options_.maxWordUnits ||
      HasControl(*units)) {
    reply(Refuse(400, "BAD_WORD",
                 "name must be a word of 1 to " + std::to_string(options_.maxWordUnits) +
                     " characters without control characters"));
    return;
  }
  // contains is asked first because [] on a non-const object would insert a missing key.
  auto up = body.contains("upVote") ? Votes(body["upVote"], options_.maxVotes) : std::nullopt;
  auto down = body.contains("downVote") ? Votes(body["downVote"], options_.maxVotes) : std::nullopt;
  if (!up || !down) {
    reply(Refuse(400, "BAD_VOTES",
                 "upVote and downVote must be whole numbers from 0 to " +
                     std::to_string(options_.maxVotes)));
    return;
  }
  // The field must be present as text, but its value is not used: the user comes from the bearer
  // token.
  if (const std::string* by = text("createdBy"); !by) {
    reply(Refuse(400, "BAD_CREATOR", "createdBy must be a text"));
    return;
  }
  Pending p;
  p.upload.language = static_cast<int>(*lang);
  p.upload.category = category;
  // Stored as the index spells the letter, not as the client sent it.
  p.upload.letter = wi::LetterText(*lang, *letterIndex);
  p.upload.word = *name;
  p.upload.wordKey = key;
  p.upload.upVotes = *up;
  p.upload.downVotes = *down;
  p.upload.createdAtMs = nowMs_();
  // Only the hash enters the queue. A token over 256 bytes is dropped, and the upload goes on
  // without a user.
  if (std::string token = BearerToken(request); !token.empty() && token.size() <= 256)
    p.tokenHash = SessionTokenHash(token);
  p.reply = std::move(reply);
  Enqueue(std::move(p));
}

// Starts a storage request only if none is waiting. Pushing and testing the flag under one lock
// means that an upload either is seen by the waiting request or starts a new one.
void WordUploadService::Enqueue(Pending pending) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(pending));
    if (inFlight_)
      return;  // a request already waits to take the queue
    inFlight_ = true;
  }
  // Called with the lock released, because the work it submits takes mutex_ itself.
  Schedule();
}

void WordUploadService::Schedule() {
  // The callbacks hold this pointer, so the service stays alive until the worker is done with
  // them.
  auto self = shared_from_this();
  // A part of the storage's group commit: the uploads share its commit and
  // its disk sync with whatever else is waiting, and are answered once that
  // commit is durable.
  worker_.SubmitGrouped(
      "", [self](Storage& storage) { return self->StoreQueued(storage); },
      [self](StorageWorker::Outcome) {
        // Never ran (the storage is stalled): what waits now is refused.
        std::vector<Pending> refused;
        {
          std::lock_guard lock(self->mutex_);
          // The queue is emptied under the lock and the replies are sent after it. Clearing the
          // flag lets the next upload schedule again; otherwise the queue would wait for good.
          refused.swap(self->queue_);
          self->inFlight_ = false;
        }
        for (auto& p : refused)
          p.reply(Refuse(503, "STORAGE", "the upload could not be stored; try again later"));
      });
}

StorageWorker::Done WordUploadService::StoreQueued(Storage& storage) {
  // Shared, because the returned callback needs both lists after this function has ended.
  auto batch = std::make_shared<std::vector<Pending>>();
  auto learned = std::make_shared<std::vector<NewWord>>();
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    // With 250 uploads waiting and a maxBatch of 100, three runs take 100, 100 and 50.
    const size_t take = std::min(queue_.size(), options_.maxBatch);
    batch->assign(std::make_move_iterator(queue_.begin()),
                  std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(take)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    // Uploads that come from now on are taken by the next request.
    more = !queue_.empty();
    // The flag stays set while uploads remain, since this function itself schedules the next run
    // for them. Enqueue then doesn't add a second one.
    inFlight_ = more;
  }
  if (more)
    Schedule();
  const int64_t now = nowMs_();
  bool ok = true;
  try {
    // A part of its own: the uploads and what they teach are stored whole or
    // not at all.
    storage.InTransaction([&] {
      std::vector<WordUpload> uploads;
      uploads.reserve(batch->size());
      for (auto& p : *batch) {
        // The user is looked up here rather than in Handle, because it may need the storage.
        p.upload.userId = ResolveUser(storage, p.tokenHash, now);
        uploads.push_back(p.upload);
      }
      auto tallies = storage.AddWordUploads(uploads);
      for (const auto& t : tallies)
        MaybeLearn(storage, t, now, *learned);
    });
  } catch (const std::exception& e) {
    spdlog::error("word uploads: {} uploads not stored: {}", batch->size(), e.what());
    // The exception stops here, so the callback below still exists to answer the batch with a 503.
    ok = false;
  }
  auto self = shared_from_this();
  return [self, batch, learned, ok](StorageWorker::Outcome outcome) {
    // Both are needed: ok covers this batch's own transaction, the outcome the group commit around
    // it. When either fails, the words gathered in learned are dropped untaught.
    const bool stored = ok && outcome == StorageWorker::Outcome::kCommitted;
    // The bots take a word only once it is stored for good.
    if (stored)
      self->Teach(*learned);
    for (auto& p : *batch) {
      if (stored)
        p.reply(HttpResponse::Json(R"({"data":{"stored":true}})"));
      else
        p.reply(Refuse(503, "STORAGE", "the upload could not be stored; try again later"));
    }
    if (stored) {
      std::lock_guard lock(self->mutex_);
      self->stored_ += batch->size();
    }
  };
}

// Returns the user of a live session, or an empty id. Answers are cached, so a changed session is
// noticed after sessionCacheMs at the latest.
std::string WordUploadService::ResolveUser(Storage& storage, const std::string& tokenHash,
                                           int64_t now) {
  if (tokenHash.empty())
    return {};
  if (auto it = sessions_.find(tokenHash); it != sessions_.end()) {
    if (it->second.validUntilMs > now)
      return it->second.userId;
    sessions_.erase(it);
  }
  // Bounds the memory. Emptying the cache loses nothing but time, as each token is simply looked
  // up again.
  if (sessions_.size() > 200'000)
    sessions_.clear();
  std::string userId;
  int64_t until = now + options_.sessionCacheMs;
  if (auto s = storage.FindSession(tokenHash); s && s->expiresAtMs > now) {
    userId = s->userId;
    // An entry never outlives its session: with a cache time of 60000 ms and a session that ends
    // in 20000 ms, it is kept for 20000.
    until = std::min(until, s->expiresAtMs);
  }
  // An unknown token is remembered too, so a flood of them costs one lookup each.
  sessions_[tokenHash] = {userId, until};
  return userId;
}

void WordUploadService::MaybeLearn(Storage& storage, const WordTally& t, int64_t now,
                                   std::vector<NewWord>& learned) {
  // All three limits must be met. With trueToFalse at 2, 10 up votes against 6 down votes are too
  // few, since 10 < 12, while 12 against 6 pass.
  if (t.accounts < options_.minAccounts || t.upVotes < options_.minTrueVotes ||
      static_cast<double>(t.upVotes) < options_.trueToFalse * static_cast<double>(t.downVotes))
    return;
  const auto lang = static_cast<wi::Language>(t.language);
  const auto category = wi::ParseCategory(t.category);
  const auto letter = wi::LetterIndex(lang, t.letter);
  if (!category || !letter)
    return;
  // From here on the learned spelling, not the uploaded one, is checked, stored and taught.
  const std::string spelling = wi::LearnedSpelling(lang, t.word);
  // A bot's word must score: it begins with the letter under the game's rule.
  if (!wi::BeginsWithLetter(lang, *letter, spelling) || wi::IsBlockedWord(lang, spelling))
    return;
  if (index_) {
    // A word that the index already lists needs no teaching.
    const auto& known = index_->Lists().At(lang, *category, *letter);
    if (std::find(known.begin(), known.end(), spelling) != known.end())
      return;
  }
  if (!storage.LearnWord({t.language, t.category, t.letter, t.wordKey, spelling, now}))
    return;
  // Only noted here: the transaction can still fail, so the live lists are left to Teach.
  learned.push_back({lang, *category, *letter, spelling, t.category, t.letter});
}

void WordUploadService::Teach(const std::vector<NewWord>& words) {
  for (const auto& w : words) {
    // A word counts as learned only if Add takes it. The lock is held just for the counter, not
    // during Add or the logging.
    if (learned_ && learned_->Add(w.language, w.category, w.letter, w.word)) {
      spdlog::info("word uploads: the bots learned \"{}\" ({} {} {})", w.word,
                   w.language == wi::Language::English ? "English" : "Arabic", w.categoryName,
                   w.letterText);
      std::lock_guard lock(mutex_);
      ++learnedCount_;
    }
  }
}

// Brings the live lists in line with the storage, on the storage worker. The rows are read before
// any list is changed, so a failed read leaves the lists as they were.
void WordUploadService::ReloadLearned(std::function<void()> done) {
  auto self = shared_from_this();
  worker_.Submit("", [self, done = std::move(done)](Storage& storage) {
    try {
      auto words = storage.ListLearnedWords();
      // Replace the lists' contents in place: the word handler holds them.
      std::vector<std::tuple<wi::Language, wi::Category, int, std::string>> wanted;
      // A row whose category or letter is not recognised is left out, and so its word counts as
      // unwanted below.
      for (const auto& w : words) {
        const auto lang = static_cast<wi::Language>(w.language);
        auto category = wi::ParseCategory(w.category);
        auto letter = wi::LetterIndex(lang, w.letter);
        if (category && letter)
          wanted.emplace_back(lang, *category, *letter, w.word);
      }
      if (self->learned_) {
        for (int l = 0; l < wi::kLanguageCount; ++l)
          for (int c = 0; c < wi::kCategoryCount; ++c)
            for (int i = 0; i < wi::LetterCount(static_cast<wi::Language>(l)); ++i)
              for (const auto& word : self->learned_->Words(static_cast<wi::Language>(l),
                                                            static_cast<wi::Category>(c), i)) {
                // Compares the whole place, not just the word, since the same spelling may be
                // learned in one category and not in another.
                bool keep = std::any_of(wanted.begin(), wanted.end(), [&](const auto& x) {
                  return std::get<0>(x) == static_cast<wi::Language>(l) &&
                         std::get<1>(x) == static_cast<wi::Category>(c) && std::get<2>(x) == i &&
                         std::get<3>(x) == word;
                });
                if (!keep)
                  self->learned_->Remove(static_cast<wi::Language>(l), static_cast<wi::Category>(c),
                                         i, word);
              }
        // Adding comes after removing only what is unwanted, so a word that stays is available
        // throughout the reload.
        for (const auto& [lang, category, letter, word] : wanted)
          self->learned_->Add(lang, category, letter, word);
      }
    } catch (const std::exception& e) {
      spdlog::error("word uploads: cannot read the learned words: {}", e.what());
    }
    // Also called after a failed read, so it tells that the reload has ended, not that it worked.
    if (done)
      done();
  });
}

// Counts uploads whose commit succeeded during this object's life, not the rows in the storage.
// The lock is needed because storage callbacks raise the number.
uint64_t WordUploadService::Stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

uint64_t WordUploadService::Learned() const {
  std::lock_guard lock(mutex_);
  return learnedCount_;
}

}  // namespace qv::server
