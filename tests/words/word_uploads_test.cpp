// The word upload service: what it refuses, what it stores, and when the
// uploads teach the bots a word.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "qv/server/common/crypto.h"
#include "qv/server/storage/storage.h"
#include "qv/server/wordindex/word_service_handler.h"
#include "qv/server/words/word_uploads.h"

namespace qv::server {
namespace {

namespace wi = qv::wordindex;

// A service over a fresh SQLite file; storage jobs run when the test says.
struct Service {
  // The random part gives each Service its own directory, so tests running side by side do not
  // share a database.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qv-uploads-" + RandomHex(6));
  std::unique_ptr<Storage> storage;
  std::unique_ptr<StorageWorker> worker;
  // Shared with the upload service, which fills it; a word handler given the same pointer sees
  // what was learned.
  std::shared_ptr<wi::LearnedWordLists> learned = std::make_shared<wi::LearnedWordLists>();
  std::shared_ptr<WordUploadService> service;
  // The service's clock in milliseconds. It moves only when a test adds to it, so expiry and rate
  // limits do not depend on how fast the test runs.
  int64_t now = 1'000'000;

  explicit Service(WordUploadOptions options = {},
                   std::shared_ptr<const wi::WordIndex> index = {}) {
    storage = OpenStorage("sqlite:" + (dir / "q.db").string());
    storage->Migrate();
    // Without a thread, storage jobs wait in the worker until RunPending runs them on the test's
    // own thread.
    worker = std::make_unique<StorageWorker>(*storage, /*threaded=*/false);
    // The clock reads now through this, so the Service has to stay at the address where it was
    // built.
    service = std::make_shared<WordUploadService>(options, *worker, std::move(index), learned,
                                                  [this] { return now; });
  }
  ~Service() {
    // Taken down from user to used: the service refers to the worker and the worker to the
    // storage. The storage must be closed before its directory goes, since some platforms refuse
    // to delete an open file.
    service.reset();
    worker.reset();
    storage.reset();
    std::filesystem::remove_all(dir);
  }

  // Posts one upload and runs the storage jobs; the answer.
  HttpResponse Post(const std::string& category, const std::string& body,
                    const std::string& token = "", const std::string& address = "10.0.0.1") {
    HttpRequest r;
    r.method = "POST";
    r.body = body;
    r.remoteAddress = address;
    if (!token.empty())
      r.headers["authorization"] = "Bearer " + token;
    std::optional<HttpResponse> answer;
    // The answer may come only once a storage job has run, so it is checked after RunPending. The
    // callback writes to a local variable and must not be called after Post returns.
    service->Handle(category, r, [&](HttpResponse a) { answer = std::move(a); });
    worker->RunPending();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(HttpResponse{});
  }

  // A signed-in account's token.
  std::string SignIn(const std::string& name) {
    const Account a = storage->CreateAccount(name, false);
    const std::string token = RandomToken();
    storage->SaveSession({Sha256Hex(token), a.userId, now, now + 3'600'000});
    return token;
  }
};

// The field names mislead: "name" carries the uploaded word and "word" carries its letter.
std::string Body(const std::string& name, const std::string& letter, int up, int down,
                 const std::string& language = "English") {
  return nlohmann::json{{"name", name},     {"word", letter},       {"upVote", up},
                        {"downVote", down}, {"language", language}, {"createdBy", "Game"}}
      .dump();
}

// Gives an empty string for a body without an error or one that is not JSON, so a comparison fails
// instead of throwing.
std::string ErrorCode(const HttpResponse& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].value("code", "") : "";
}

TEST(WordUploads, RefusesBadUploadsAndStoresNothingOfThem) {
  Service s;
  const std::string good = Body("Lion", "L", 3, 1);
  struct Case {
    std::string category, body;
    int status;
    const char* code;
  };
  // Each row spoils one thing about an acceptable upload. The edges are close: 33 letters are too
  // many, and so are 6 votes, while 5 pass in the tests below. The Arabic language is called
  // "Arabian" here, so "Arabic" is refused.
  const Case cases[] = {
      {"Planet", good, 404, "BAD_CATEGORY"},
      {"Animal", "not json", 400, "BAD_JSON"},
      {"Animal", "[1,2]", 400, "BAD_JSON"},
      {"Animal", "{\"name\":\"Li\xff\",\"word\":\"L\"}", 400, "BAD_JSON"},
      {"Animal", Body("", "L", 3, 1), 400, "BAD_WORD"},
      {"Animal", Body("   ", "L", 3, 1), 400, "BAD_WORD"},
      {"Animal", Body(std::string(33, 'L'), "L", 3, 1), 400, "BAD_WORD"},
      {"Animal", Body("Li\x01on", "L", 3, 1), 400, "BAD_WORD"},
      {"Animal", R"({"word":"L","upVote":1,"downVote":0,"language":"English","createdBy":"Game"})",
       400, "BAD_WORD"},
      {"Animal", Body("Lion", "L", -1, 1), 400, "BAD_VOTES"},
      {"Animal", Body("Lion", "L", 6, 1), 400, "BAD_VOTES"},
      {"Animal",
       R"({"name":"Lion","word":"L","upVote":2.5,"downVote":0,"language":"English","createdBy":"Game"})",
       400, "BAD_VOTES"},
      {"Animal",
       R"({"name":"Lion","word":"L","upVote":"3","downVote":0,"language":"English","createdBy":"Game"})",
       400, "BAD_VOTES"},
      {"Animal", Body("Lion", "LL", 3, 1), 400, "BAD_LETTER"},
      {"Animal", Body("Lion", "أ", 3, 1), 400, "BAD_LETTER"},
      {"Animal", Body("أسد", "L", 3, 1, "Arabian"), 400, "BAD_LETTER"},
      {"Animal", Body("Lion", "L", 3, 1, "Arabic"), 400, "BAD_LANGUAGE"},
  };
  for (const auto& c : cases) {
    const HttpResponse r = s.Post(c.category, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(ErrorCode(r), c.code) << c.body;
  }
  // Looks at the storage itself, since a refusal could still have left a row behind.
  EXPECT_TRUE(s.storage->ListWordUploads(100).empty());
  // The good ones: every one stored as sent, the letter as on the wheel.
  EXPECT_EQ(s.Post("Animal", good).status, 200);
  EXPECT_EQ(s.Post("Country", Body("لبنان", "ل", 0, 2, "Arabian")).status, 200);
  EXPECT_EQ(s.Post("Human", Body("lawyer", "l", 0, 0)).status, 200);
  const auto stored = s.storage->ListWordUploads(100);
  ASSERT_EQ(stored.size(), 3u);
  // "Lion" is kept as it was sent, with "lion" beside it as the form without capitals. The empty
  // string is the user id of an upload without a token.
  EXPECT_EQ(stored[0], (WordUpload{0, "Animal", "L", "Lion", "lion", 3, 1, "", s.now}));
  EXPECT_EQ(stored[1].language, 1);
  EXPECT_EQ(stored[1].word, "لبنان");
  // Sent as a small "l" and stored as the capital.
  EXPECT_EQ(stored[2].letter, "L");
}

TEST(WordUploads, AFloodFromOneAddressIsRateLimited) {
  WordUploadOptions o;
  o.burst = 5;
  o.uploadsPerSecond = 1;
  Service s(o);
  int refused = 0;
  // The clock stands still, so nothing is refilled: the burst admits five of the eight and three
  // get 429.
  for (int i = 0; i < 8; ++i)
    refused += s.Post("Animal", Body("Lion", "L", 1, 0)).status == 429;
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(s.Post("Animal", Body("Lion", "L", 1, 0), "", "10.0.0.2").status, 200)
      << "another address has its own allowance";
  // Two seconds at one upload per second refill enough for the next one.
  s.now += 2000;
  EXPECT_EQ(s.Post("Animal", Body("Lion", "L", 1, 0)).status, 200);
  // Five from the burst, one from the other address and one after the wait make seven; the refused
  // three were not stored.
  EXPECT_EQ(s.storage->ListWordUploads(100).size(), 7u);
}

// An index whose English Animal list for L holds only "Llama".
std::shared_ptr<const wi::WordIndex> SmallIndex() {
  wi::WordLists lists;
  // 11 is L, counted from zero. The chances of 1 keep a bot from missing at random, so its answer
  // depends on the lists alone.
  lists.At(wi::Language::English, wi::Category::Animal, 11).push_back("Llama");
  return std::make_shared<const wi::WordIndex>(std::move(lists), wi::BotChances{1, 1, 1});
}

TEST(WordUploads, AWordEnoughAccountsVotedTrueTeachesTheBots) {
  Service s({}, SmallIndex());
  std::vector<std::string> tokens;
  for (int i = 0; i < 6; ++i)
    tokens.push_back(s.SignIn("P" + std::to_string(i)));
  // Asks the shared lists anew at each call, so every check sees the state after the latest
  // upload.
  auto words = [&] { return s.learned->Words(wi::Language::English, wi::Category::Animal, 11); };
  // Anonymous uploads, however many, teach nothing.
  for (int i = 0; i < 10; ++i)
    s.Post("Animal", Body("lynx", "L", 5, 0));
  // One account uploading often counts once.
  for (int i = 0; i < 6; ++i)
    s.Post("Animal", Body("Lynx", "L", 5, 0), tokens[0]);
  EXPECT_TRUE(words().empty());
  // Four accounts more make five, but 16 true to 5 false is under four to one.
  s.Post("Animal", Body("lynx", "L", 0, 5), tokens[1]);
  // Capitals and a trailing space do not split the count: these uploads add to the same word,
  // which is learned as "Lynx".
  s.Post("Animal", Body("LYNX", "L", 5, 0), tokens[2]);
  s.Post("Animal", Body("Lynx ", "L", 5, 0), tokens[3]);
  s.Post("Animal", Body("lynx", "L", 1, 0), tokens[4]);
  EXPECT_TRUE(words().empty());
  // The second account changes its mind: 21 to 0.
  s.Post("Animal", Body("lynx", "L", 5, 0), tokens[1]);
  EXPECT_EQ(words(), std::vector<std::string>{"Lynx"});
  EXPECT_EQ(s.storage->ListLearnedWords().size(), 1u);
  EXPECT_EQ(s.service->Learned(), 1u);

  // The bots now say it: the only other word of the list is the index's.
  wi::WordServiceHandler handler(SmallIndex(), 7);
  // The handler reads the lists that the service fills, so a word learned later would reach it
  // without another call.
  handler.SetLearnedWords(s.learned);
  bool heard = false;
  // The letter now has two words and either may come first, so the request is repeated until the
  // learned one is heard.
  for (int i = 0; i < 40 && !heard; ++i)
    heard = handler.Handle("/v1/npat/main?word=L&round=C&language=0").body.find("Lynx") !=
            std::string::npos;
  EXPECT_TRUE(heard);

  // Never: a blocked word, a word of the index, a word that does not score.
  for (const char* w : {"lesbo", "Llama", "Xylo"}) {
    for (int i = 0; i < 5; ++i)
      s.Post("Animal", Body(w, "L", 5, 0), tokens[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(words(), std::vector<std::string>{"Lynx"});

  // An operator's removal reaches the bots at the next reload and holds.
  ASSERT_TRUE(s.storage->RemoveLearnedWord(0, "Animal", "L", "lynx"));
  // The reload reads through the storage worker, so the lists change only after RunPending.
  s.service->ReloadLearned();
  s.worker->RunPending();
  EXPECT_TRUE(words().empty());
  // A sixth account brings a new vote, yet a removed word is not learned again.
  s.Post("Animal", Body("lynx", "L", 5, 0), tokens[5]);
  EXPECT_TRUE(words().empty());
}

TEST(WordUploads, AnExpiredOrUnknownTokenUploadsAnonymously) {
  Service s;
  const std::string token = s.SignIn("P");
  s.Post("Animal", Body("Lion", "L", 1, 0), "not-a-token");
  // Moves the clock past the hour the session lasts, so the same token no longer names an account.
  s.now += 4'000'000;
  s.Post("Animal", Body("Lion", "L", 1, 0), token);
  for (const auto& u : s.storage->ListWordUploads(100))
    EXPECT_EQ(u.userId, "");
}

}  // namespace
}  // namespace qv::server
