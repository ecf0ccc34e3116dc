#pragma once
// Relay processes and backends: a relay process registers its shards with
// every backend once a second (name, control address, each shard's address
// and load), and a backend that places a match on one of them asks the relay
// process to open its session, and later whether a player's seat in it is
// still held (for a player who comes back). Both directions are JSON over
// HTTP POST, signed with HMAC-SHA256 under cluster.secret and dated, so that
// nobody without the secret can register a relay, open a session or answer
// for a relay, and an old message cannot be played again.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv/server/common/http_server.h"
#include "qv/server/common/metrics.h"
#include "qv/server/match/match_factory.h"
#include "qv/server/match/stored_letter_history.h"
#include "qv/server/relay/relay_shards.h"

namespace qv::server::cluster {

inline constexpr const char* kSignatureHeader = "x-qv-signature";
inline constexpr const char* kRegisterPath = "/cluster/relays";
inline constexpr const char* kSessionsPath = "/cluster/sessions";
inline constexpr const char* kSeatsPath = "/cluster/seats";
inline constexpr const char* kEndSessionPath = "/cluster/sessions/end";
// How far a message's date may be from the receiver's clock.
inline constexpr int64_t kMaxSkewMs = 10'000;

std::string Sign(const std::string& secret, const std::string& body);
bool Verify(const std::string& secret, const std::string& body, const std::string& signature);

// POSTs body with its signature; the HTTP status (0 when no answer came within
// timeoutMs). Blocking: call it where a short wait does no harm (a relay
// process's reports); a backend asks through SignedCalls.
int PostSigned(const std::string& url, const std::string& secret, const std::string& body,
               long timeoutMs);

// The same, keeping the answer's body and its signature header.
struct SignedAnswer {
  int status = 0;
  std::string body, signature;
};
SignedAnswer PostSignedForAnswer(const std::string& url, const std::string& secret,
                                 const std::string& body, long timeoutMs);

class SignedCalls;

// The backend's view of the relay processes that registered. Thread-safe.
class RelayRegistry {
 public:
  using ClockFn = std::function<int64_t()>;  // milliseconds since 1970
  // A relay that has not reported for lifetimeMs is gone: its shards get no
  // new matches. One that did not answer a question within callTimeoutMs
  // gets none for retryAfterMs, though it still reports.
  RelayRegistry(std::string secret, ClockFn nowMs, int64_t lifetimeMs = 3000,
                long callTimeoutMs = 1000, int64_t retryAfterMs = 10'000);

  // The questions to relay processes go through calls; without them, none
  // is asked (every open fails at once).
  void SendThrough(SignedCalls* calls) { calls_ = calls; }

  // POST /cluster/relays. 204 when registered; 403 for a bad signature or a
  // date too far off or not newer than the last; 400 for a malformed body.
  HttpResponse Register(const HttpRequest& request);
  // The live shards of the relays that answer, each able to open a session
  // on its relay process.
  std::vector<MatchShard> Shards();
  size_t LiveRelays();
  // Asks the relay process at control whether the seat (peer id) of a match
  // on its shard is still held: open, or its player may come back within
  // the grace. done gets nullopt when no answer signed for this very
  // question came within the call timeout (the relay is then left without
  // new matches for a while, as MarkSilent does); it runs through the
  // calls' post.
  void SeatOpen(const std::string& relay, const std::string& control, const std::string& shardId,
                const std::string& matchId, int peerId, MatchShard::SeatDone done);
  // The relay did not answer in time: no new match for it until
  // retryAfterMs have passed. seat: the question was about a seat, not a
  // session (they are counted apart).
  void MarkSilent(const std::string& relay, bool seat = false);
  // Relay calls timed out, relays left alone for it, for /metrics.
  void CollectMetrics(MetricsText& out);

  // Backend nodes sharing Redis: each registration taken here is handed on
  // as the relay sent it (its signature, a space, its body), and those that
  // other nodes took are learned with the same checks, so a relay process
  // need report to one node only.
  using ShareFn = std::function<void(const std::string& relay, const std::string& wire)>;
  void ShareWith(ShareFn share) { share_ = std::move(share); }
  void Learn(const std::string& wire);

 private:
  struct Shard {
    std::string id, host;
    uint16_t port = 0;
    relay::RelayLoad load;
  };
  struct Relay {
    std::string control;
    int64_t lastSentAtMs = 0;
    int64_t expiresAtMs = 0;
    std::vector<Shard> shards;
  };
  // Checks and records a signed registration's body; the relay's name in
  // name when it was taken.
  HttpResponse Take(const std::string& body, std::string& name);
  void Open(const std::string& relayName, const std::string& control, const std::string& shardId,
            const std::string& matchId, const std::string& group,
            const std::vector<round::RoundSeat>& seats, MatchShard::OpenDone done);
  void EndSession(const std::string& relayName, const std::string& control,
                  const std::string& shardId, const std::string& matchId);

  std::string secret_;
  ClockFn now_;
  int64_t lifetimeMs_;
  long callTimeoutMs_;
  int64_t retryAfterMs_;
  SignedCalls* calls_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, int64_t> silentUntil_;  // relay -> when it may have matches again
  uint64_t openTimeouts_ = 0, seatTimeouts_ = 0;
  std::map<std::string, Relay> relays_;
  // The newest report of every relay ever seen, kept past its expiry: an old
  // report learned again must not bring a relay that went back to life.
  std::map<std::string, int64_t> newest_;
  ShareFn share_;
};

// The relay process's side: opens the sessions backends ask for and reports
// its shards to every backend.
class RelayNode {
 public:
  using ClockFn = std::function<int64_t()>;
  RelayNode(std::string secret, std::string name, std::string controlUrl,
            std::vector<std::string> backends, std::string publicHost, relay::RelayShards& shards,
            round::RoundConfig round, StoredLetterHistory::Submit storeLetters, ClockFn nowMs);
  ~RelayNode();

  // POST /cluster/sessions, /cluster/sessions/end and /cluster/seats.
  void InstallRoutes(HttpRoutes& routes);
  // Reports to every backend now (before returning) and then every
  // intervalMs on a thread of its own, until Stop().
  void Start(int64_t intervalMs = 1000);
  void Stop();
  // The report itself (also what tests send by hand).
  std::string Report() const;
  // Backends that took the last report.
  size_t RegisteredWith() const;

 private:
  HttpResponse OpenSession(const HttpRequest& request);
  HttpResponse AnswerSeat(const HttpRequest& request);
  HttpResponse EndSession(const HttpRequest& request);
  void ReportOnce();

  std::string secret_, name_, control_;
  std::vector<std::string> backends_;
  std::string publicHost_;
  relay::RelayShards& shards_;
  round::RoundConfig round_;
  StoredLetterHistory::Submit storeLetters_;
  ClockFn now_;
  mutable std::mutex mutex_;
  std::map<std::string, int64_t> recentMatches_;  // match id -> when it may be forgotten
  size_t registeredWith_ = 0;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread thread_;
};

// Comma-separated addresses, trimmed, empties dropped.
std::vector<std::string> SplitList(const std::string& text);

}  // namespace qv::server::cluster
