/*
 * Registers two backend operations: signing in with a social network's token, and listing the
 * caller's social friends who have accounts here. Each does its database work in a job given to
 * WithStorage and finishes in a callback, which signs the connection in or adds the online flags
 * before replying. The sign-in also fills an in-memory friend list, shared with the listing and
 * with the returned function; both find it empty for a player who has not signed in this way since
 * the process started.
 */
#include "qv/server/accounts/account_ops.h"
#include "qv/protocol/backend_names.h"
#include "qv/protocol/bot_names.h"
#include "qv/protocol/text_units.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qv::server {

using nlohmann::json;

namespace {

// Links are both stored and looked up under this key, so changing it would leave the existing ones
// unfound.
constexpr const char* kProvider = "FB";

// Who each signed-in social player's friends are on the network, as the
// network said at their last social sign-in. The network is asked again at
// every connectFacebook, so the list is never older than the session.
class FriendLists {
 public:
  void Set(const std::string& userId, std::vector<std::string> ids) {
    std::lock_guard lock(mutex_);
    lists_[userId] = std::move(ids);
  }
  // Returns a copy, so the caller can go through it without the lock while another sign-in
  // replaces the list. An unknown player gets an empty one.
  std::vector<std::string> Get(const std::string& userId) const {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(userId);
    return it == lists_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::string>> lists_;
};

json ExternalIds(const Account& a) {
  json ext = json::object();
  for (const auto& [provider, id] : a.externalIds)
    ext[provider] = id;
  return ext;
}

}  // namespace

SocialFriendsFn InstallAccountOps(BackendCore& core, SocialTokenChecker& checker,
                                  AccountOpsOptions options) {
  // Both operations and the returned function share ownership of the lists. core and checker are
  // captured by reference instead, so they must outlive the handlers.
  auto friends = std::make_shared<FriendLists>();

  OpSpec connect{proto::backend::op::kConnectFacebook,
                 {{proto::backend::key::kAccessToken, ArgType::kString, true, 2048},
                  {proto::backend::key::kDoNotLinkToCurrentPlayer, ArgType::kBool, false},
                  {proto::backend::key::kSwitchIfPossible, ArgType::kBool, false}},
                 false};
  core.RegisterOp(connect, [&core, &checker, options, friends](const Call& call, Reply reply) {
    std::string token = call.args[proto::backend::key::kAccessToken].get<std::string>();
    bool doNotLink = call.args.value(proto::backend::key::kDoNotLinkToCurrentPlayer, false);
    bool switchIfPossible = call.args.value(proto::backend::key::kSwitchIfPossible, false);
    std::string currentUser = call.userId;
    uint64_t conn = call.connection;
    int64_t now = core.NowMs();
    // Carries the hash from the storage job to the callback, where SignIn needs it, without
    // putting it into the response the client receives.
    auto tokenHash = std::make_shared<std::string>();
    core.WithStorage(
        "",
        [=, &core, &checker](Storage& s) -> Result {
          // The network says who this is; a social id from the client would
          // let anyone sign in as anyone.
          std::optional<SocialIdentity> who = checker.Check(token);
          if (!who || who->socialId.empty())
            return Result::Fail(errc::kDenied, "the social network did not accept this token");
          // A token can be genuine and still belong to a different app, whose owner holds such
          // tokens for its own users. Without this comparison they would open those users'
          // accounts here.
          if (who->appId != options.appId)
            return Result::Fail(errc::kDenied, "this token was issued to another app");

          // Cut before the bot check, so that the check sees the name exactly as it will be
          // stored.
          std::string name = CutToBytes(who->DisplayName(), options.maxDisplayNameBytes);
          // A social name that would pass for a bot's is not shown as one.
          if (name.empty() || bots::ImitatesBot(name))
            name = "Player";
          Account account;
          bool newPlayer = false;
          // An existing link decides the account, and doNotLink plays no part then. Signing in
          // again as the same player, or with no current player, needs no switchIfPossible.
          if (auto owner = s.FindAccountByExternalId(kProvider, who->socialId)) {
            if (!currentUser.empty() && currentUser != owner->userId && !switchIfPossible)
              return Result::Fail(errc::kDenied,
                                  "this social account belongs to another player; "
                                  "ask with switchIfPossible to switch to it");
            account = *owner;
          } else {
            std::optional<Account> current;
            // With doNotLink or no current player this stays empty, which leads to a new account
            // below.
            if (!currentUser.empty() && !doNotLink)
              current = s.FindAccount(currentUser);
            // An account that already has a social id is not linked again, since that would
            // replace its earlier link; a new account is made instead.
            if (current && !current->isBot && !current->externalIds.count(kProvider)) {
              // The guest keeps its progress and is known by its social name
              // from now on, as its friends know it.
              s.SetExternalId(current->userId, kProvider, who->socialId);
              s.SetDisplayName(current->userId, name);
              // Read again so that the reply carries the new display name.
              account = *s.FindAccount(current->userId);
            } else {
              account = s.CreateAccount(name, false);
              s.SetExternalId(account.userId, kProvider, who->socialId);
              account.externalIds[kProvider] = who->socialId;
              newPlayer = true;
            }
          }
          std::vector<std::string> friendIds = who->friendIds;
          // Keeps the first maxFriends in the order the network gave them; the rest do not appear
          // in the friends list.
          if (friendIds.size() > options.maxFriends)
            friendIds.resize(options.maxFriends);
          friends->Set(account.userId, std::move(friendIds));
          BackendCore::IssuedSession session = core.IssueSession(s, account.userId, now);
          *tokenHash = session.tokenHash;
          return Result::Ok({{"userId", account.userId},
                             {"displayName", account.displayName},
                             {proto::backend::key::kNewPlayer, newPlayer},
                             {proto::backend::key::kSessionToken, session.token}});
        },
        [&core, conn, tokenHash, reply](Result r) {
          // SignIn comes before the reply, so the connection already has its player when the
          // client acts on the answer.
          if (r.ok) {
            std::string userId = r.response["userId"].get<std::string>();
            core.SignIn(conn, userId, *tokenHash);
            spdlog::info(
                "backend: connection {} signed in as {} with the social network{}", conn, userId,
                r.response[proto::backend::key::kNewPlayer].get<bool>() ? " (new player)" : "");
          } else {
            spdlog::info("backend: connection {}: social sign-in refused: {}", conn, r.message);
          }
          reply(std::move(r));
        });
  });

  OpSpec list{proto::backend::op::kListGameFriends, {}, true};
  core.RegisterOp(list, [&core, friends](const Call& call, Reply reply) {
    std::string userId = call.userId;
    core.WithStorage(
        "",
        [userId, friends](Storage& s) -> Result {
          json out = json::array();
          // The ids date from the last social sign-in but the accounts are looked up now, so a
          // friend who has since begun to play appears. The caller's own account is skipped.
          for (const auto& socialId : friends->Get(userId)) {
            auto a = s.FindAccountByExternalId(kProvider, socialId);
            if (!a || a->userId == userId)
              continue;  // friends who do not play the game are not listed
            out.push_back({{"id", a->userId},
                           {"displayName", a->displayName},
                           {proto::backend::key::kExternalIds, ExternalIds(*a)}});
          }
          return Result::Ok({{"friends", std::move(out)}});
        },
        // Back on the network thread, where the backend knows who is online
        // here; where the others are is asked for first (off this thread).
        [&core, reply](Result r) {
          if (!r.ok) {
            reply(std::move(r));
            return;
          }
          // The ids are collected before r is moved into answer, which the presence callback
          // shares and completes.
          std::vector<std::string> ids;
          for (auto& f : r.response["friends"])
            ids.push_back(f["id"].get<std::string>());
          auto answer = std::make_shared<Result>(std::move(r));
          // IsOnline is asked only in this callback, once the lookup for players on other nodes is
          // done.
          core.LookUpPresence(std::move(ids), [&core, reply, answer] {
            for (auto& f : answer->response["friends"])
              f["online"] = core.IsOnline(f["id"].get<std::string>());
            reply(std::move(*answer));
          });
        });
  });
  return [friends](const std::string& userId) { return friends->Get(userId); };
}

}  // namespace qv::server
