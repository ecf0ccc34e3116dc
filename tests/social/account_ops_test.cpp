// The backend's social operations, stepped by hand against the development
// network checked in process: who signs in, links or is created, which
// tokens are refused, and the friends list with online flags.

#include <gtest/gtest.h>

#include "qv/server/accounts/account_ops.h"
#include "qv/server/social/dev_social_network.h"
#include "server_backend/backend_harness.h"

namespace qv::test {
namespace {

using nlohmann::json;
using server::DevSocialNetwork;

const std::string kVerifier = "verifier-0123456789-0123456789-0123456789-abc";

struct Social {
  explicit Social(std::vector<server::DevSocialAccount> extra = {}) {
    auto s = server::DefaultDevSocialSettings();
    s.clientIds = {"quorvela-dev", "other-app"};
    s.accounts.insert(s.accounts.end(), extra.begin(), extra.end());
    network = std::make_unique<DevSocialNetwork>(s, [this] { return nowMs; });
    server::InstallAccountOps(*h.core, *network);
  }
  // A token straight from the network, as the client's login would get it.
  std::string Token(const std::string& account, const std::string& app = "quorvela-dev",
                    DevSocialNetwork* net = nullptr) {
    net = net ? net : network.get();
    server::AuthorizeRequest r{
        "code", app, "http://127.0.0.1:4999/cb", "s", server::S256Challenge(kVerifier), "S256"};
    auto location = net->Consent(r, account);
    EXPECT_TRUE(location);
    std::string code = location->substr(location->find("code=") + 5);
    code = code.substr(0, code.find('&'));
    auto grant = net->ExchangeCode(code, kVerifier, r.redirectUri, app);
    return std::get<server::TokenGrant>(grant).accessToken;
  }
  json Connect(const BackendHarness::Conn& c, const std::string& token,
               json flags = json::object()) {
    flags["accessToken"] = token;
    return h.Request(c, "connectFacebook", flags);
  }

  BackendHarness h;
  int64_t nowMs = 5'000;
  std::unique_ptr<DevSocialNetwork> network;
};

TEST(ConnectFacebook, CreatesAPlayerOnceThenSignsItBackIn) {
  Social s;
  auto c1 = s.h.Connect();
  json first = s.Connect(c1, s.Token("dev-amira"),
                         {{"doNotLinkToCurrentPlayer", false}, {"switchIfPossible", true}});
  ASSERT_FALSE(first["error"].get<bool>()) << first;
  json r = first["response"];
  EXPECT_EQ(r["displayName"], "Amira Haddad");
  EXPECT_TRUE(r["newPlayer"].get<bool>());
  ASSERT_TRUE(r["sessionToken"].is_string());
  json details = s.h.Request(c1, "getAccountDetails")["response"];
  EXPECT_EQ(details["userId"], r["userId"]);
  EXPECT_EQ(details["externalIds"], (json{{"FB", "dev-amira"}}));

  // A later start: a fresh connection, a fresh token, the same player.
  auto c2 = s.h.Connect();
  json again = s.Connect(c2, s.Token("dev-amira"))["response"];
  EXPECT_EQ(again["userId"], r["userId"]);
  EXPECT_FALSE(again["newPlayer"].get<bool>());
  EXPECT_NE(again["sessionToken"], r["sessionToken"]);

  // The session is the backend's own: it resumes like a device's.
  auto c3 = s.h.Connect();
  json resumed = s.h.Request(c3, "resumeSession", {{"sessionToken", again["sessionToken"]}});
  EXPECT_EQ(resumed["response"]["userId"], r["userId"]);
}

TEST(ConnectFacebook, LinksTheSignedInGuestUnlessAskedNotTo) {
  Social s;
  auto guest = s.h.Connect();
  std::string guestId = s.h.SignInDevice(guest, "device-1")["response"]["userId"];
  json linked = s.Connect(guest, s.Token("dev-bilal"),
                          {{"doNotLinkToCurrentPlayer", false}, {"switchIfPossible", true}});
  ASSERT_FALSE(linked["error"].get<bool>()) << linked;
  EXPECT_EQ(linked["response"]["userId"], guestId);
  EXPECT_FALSE(linked["response"]["newPlayer"].get<bool>());
  EXPECT_EQ(linked["response"]["displayName"], "Bilal Karim");
  EXPECT_EQ(s.h.Request(guest, "getAccountDetails")["response"]["externalIds"]["FB"], "dev-bilal");

  auto other = s.h.Connect();
  std::string otherGuest = s.h.SignInDevice(other, "device-2")["response"]["userId"];
  json separate = s.Connect(other, s.Token("dev-chloe"), {{"doNotLinkToCurrentPlayer", true}});
  EXPECT_NE(separate["response"]["userId"], otherGuest);
  EXPECT_TRUE(separate["response"]["newPlayer"].get<bool>());

  // A guest whose social account already plays switches only when it asks to.
  auto third = s.h.Connect();
  s.h.SignInDevice(third, "device-3");
  EXPECT_EQ(ErrorCode(s.Connect(third, s.Token("dev-bilal"))), "DENIED");
  json switched = s.Connect(third, s.Token("dev-bilal"), {{"switchIfPossible", true}});
  EXPECT_EQ(switched["response"]["userId"], guestId);
}

// A social name that would pass for a bot's is not taken over: the player is
// shown as "Player", whether the account is new or a guest's it is linked to.
TEST(ConnectFacebook, ANameThatPassesForABotsBecomesPlayer) {
  Social s({{"dev-b1", "botA01", "", ""},
            {"dev-b2", "BOT", "Smith", ""},
            {"dev-b3", "nour", "TALABI", ""},
            {"dev-b4", "Robot", "Jones", ""}});
  struct Case {
    const char* account;
    bool linkToGuest;
    std::string shown;
  };
  const Case cases[] = {{"dev-b1", false, "Player"},
                        {"dev-b2", true, "Player"},
                        {"dev-b3", false, "Player"},
                        {"dev-b4", true, "Robot Jones"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    auto conn = s.h.Connect();
    if (c.linkToGuest)
      s.h.SignInDevice(conn, std::string("device-") + c.account);
    json r = s.Connect(conn, s.Token(c.account))["response"];
    EXPECT_EQ(r["displayName"], c.shown);
    EXPECT_EQ(r["newPlayer"].get<bool>(), !c.linkToGuest);
    EXPECT_EQ(s.h.Request(conn, "getAccountDetails")["response"]["displayName"], c.shown);
  }
}

TEST(ConnectFacebook, RefusesTokensTheNetworkDoesNotVouchForOurApp) {
  Social s;
  DevSocialNetwork elsewhere(server::DefaultDevSocialSettings(), [] { return int64_t{0}; });
  std::string expiring = s.Token("dev-amira");
  std::string foreignApp = s.Token("dev-amira", "other-app");
  std::string otherNetwork = s.Token("dev-amira", "quorvela-dev", &elsewhere);
  s.nowMs += server::DefaultDevSocialSettings().tokenLifetimeMs;
  struct Case {
    const char* what;
    std::string token;
  };
  const Case cases[] = {{"forged", "dev-amira"},
                        {"expired", expiring},
                        {"another app's", foreignApp},
                        {"another network's", otherNetwork},
                        {"empty", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = s.h.Connect();
    EXPECT_EQ(ErrorCode(s.Connect(conn, c.token)), "DENIED");
    EXPECT_EQ(ErrorCode(s.h.Request(conn, "getAccountDetails")), "NOTAUTHORIZED");
  }
  EXPECT_FALSE(s.h.storage->FindAccountByExternalId("FB", "dev-amira"));
}

TEST(ListGameFriends, NamesSocialFriendsWhoPlayWithTheirOnlineFlags) {
  Social s;
  auto amira = s.h.Connect();
  auto bilal = s.h.Connect();
  auto chloe = s.h.Connect();
  auto dawud = s.h.Connect();  // plays, but is no friend of Amira's
  std::map<std::string, std::string> ids;
  for (auto& [conn, account] : std::vector<std::pair<BackendHarness::Conn, std::string>>{
           {amira, "dev-amira"}, {bilal, "dev-bilal"}, {chloe, "dev-chloe"}, {dawud, "dev-dawud"}})
    ids[account] = s.Connect(conn, s.Token(account))["response"]["userId"];
  s.h.core->Disconnect(chloe.id);

  json friends = s.h.Request(amira, "listGameFriends")["response"]["friends"];
  ASSERT_EQ(friends.size(), 2u) << friends;  // dev-farah is a friend but does not play
  EXPECT_EQ(friends[0], (json{{"id", ids["dev-bilal"]},
                              {"displayName", "Bilal Karim"},
                              {"online", true},
                              {"externalIds", {{"FB", "dev-bilal"}}}}));
  EXPECT_EQ(friends[1]["id"], ids["dev-chloe"]);
  EXPECT_FALSE(friends[1]["online"].get<bool>());

  auto guest = s.h.Connect();
  s.h.SignInDevice(guest, "device-g");
  EXPECT_EQ(s.h.Request(guest, "listGameFriends")["response"]["friends"], json::array());
  EXPECT_EQ(ErrorCode(s.h.Request(s.h.Connect(), "listGameFriends")), "NOTAUTHORIZED");
}

}  // namespace
}  // namespace qv::test
