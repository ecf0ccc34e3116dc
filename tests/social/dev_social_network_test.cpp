// The development social network through its HTTP routes, stepped by hand:
// the authorization code grant with PKCE and its refusals, the graph
// answers, the pictures and the settings file.

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "qv/server/social/dev_social_network.h"
#include "qv/server/social/dev_social_routes.h"
#include "qv/server/social/social_service.h"

namespace qv::server {
namespace {

using nlohmann::json;

const std::string kVerifier = "verifier-0123456789-0123456789-0123456789-abc";
const std::string kRedirect = "http://127.0.0.1:53123/callback";

struct Net {
  explicit Net(DevSocialSettings s = DefaultDevSocialSettings()) {
    s.clientIds = {"quorvela-dev", "other-app"};
    network = std::make_shared<DevSocialNetwork>(s, [this] { return nowMs; });
    InstallDevSocialRoutes(routes, network);
  }

  HttpResponse Call(const std::string& method, const std::string& target, std::string body = {},
                    std::map<std::string, std::string> headers = {}) {
    HttpRequest req;
    req.method = method;
    req.target = target;
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    req.body = std::move(body);
    req.headers = std::move(headers);
    HttpResponse out;
    bool answered = false;
    routes.Dispatch(req, [&](HttpResponse r) {
      out = std::move(r);
      answered = true;
    });
    EXPECT_TRUE(answered);
    return out;
  }

  static std::string Header(const HttpResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name)
        return v;
    return {};
  }

  static std::string AuthorizeQuery(const std::string& redirect = kRedirect,
                                    const std::string& client = "quorvela-dev") {
    return "response_type=code&client_id=" + client + "&redirect_uri=" + redirect +
           "&state=st-42&code_challenge=" + S256Challenge(kVerifier) +
           "&code_challenge_method=S256";
  }

  // A code for account through the development auto-consent.
  std::string Code(const std::string& account = "dev-amira",
                   const std::string& client = "quorvela-dev") {
    HttpResponse r = Call("GET", "/social/authorize?" + AuthorizeQuery(kRedirect, client) +
                                     "&dev_account=" + account);
    EXPECT_EQ(r.status, 302);
    std::string location = Header(r, "Location");
    EXPECT_EQ(location.rfind(kRedirect + "?code=", 0), 0u) << location;
    EXPECT_NE(location.find("&state=st-42"), std::string::npos);
    auto fields = ParseForm(location.substr(location.find('?') + 1));
    return fields["code"];
  }

  HttpResponse Exchange(const std::string& code, const std::string& verifier = kVerifier,
                        const std::string& redirect = kRedirect,
                        const std::string& client = "quorvela-dev") {
    return Call("POST", "/social/token",
                "grant_type=authorization_code&code=" + code + "&redirect_uri=" + redirect +
                    "&client_id=" + client + "&code_verifier=" + verifier);
  }

  std::string Token(const std::string& account = "dev-amira",
                    const std::string& client = "quorvela-dev") {
    HttpResponse r = Exchange(Code(account, client), kVerifier, kRedirect, client);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value("access_token", "");
  }

  int64_t nowMs = 1'000'000;
  HttpRoutes routes;
  std::shared_ptr<DevSocialNetwork> network;
};

TEST(DevSocialAuthorize, RefusesAnythingButACodeWithS256ToALoopbackRedirect) {
  std::string good = S256Challenge(kVerifier);
  struct Case {
    const char* what;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"token response", "response_type=token&client_id=quorvela-dev&redirect_uri=" + kRedirect +
                             "&state=s&code_challenge=" + good + "&code_challenge_method=S256"},
      {"unknown app", "response_type=code&client_id=nobody&redirect_uri=" + kRedirect +
                          "&state=s&code_challenge=" + good + "&code_challenge_method=S256"},
      {"plain method", "response_type=code&client_id=quorvela-dev&redirect_uri=" + kRedirect +
                           "&state=s&code_challenge=" + good + "&code_challenge_method=plain"},
      {"no challenge", "response_type=code&client_id=quorvela-dev&redirect_uri=" + kRedirect +
                           "&state=s&code_challenge_method=S256"},
      {"no state", "response_type=code&client_id=quorvela-dev&redirect_uri=" + kRedirect +
                       "&code_challenge=" + good + "&code_challenge_method=S256"},
  };
  Net n;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResponse r = n.Call("GET", "/social/authorize?" + c.query + "&dev_account=dev-amira");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(Net::Header(r, "Location").empty());
  }
  for (const char* redirect :
       {"https://127.0.0.1:5000/cb", "http://localhost:5000/cb", "http://127.0.0.1.evil.test:80/cb",
        "http://evil.test/cb", "http://127.0.0.1:0/cb", "http://127.0.0.1:70000/cb",
        "http://127.0.0.1:5000", "http://127.0.0.1:5000@evil.test/cb",
        "http://127.0.0.1:5000/cb#frag"}) {
    SCOPED_TRACE(redirect);
    EXPECT_FALSE(IsLoopbackRedirect(redirect));
    HttpResponse r = n.Call(
        "GET", "/social/authorize?" + Net::AuthorizeQuery(redirect) + "&dev_account=dev-amira");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(Net::Header(r, "Location").empty());
  }
  EXPECT_TRUE(IsLoopbackRedirect("http://127.0.0.1:5000/cb?x=1"));
}

TEST(DevSocialAuthorize, LoginPageListsTheAccountsAndItsChoiceRedirectsWithACode) {
  Net n;
  HttpResponse page = n.Call("GET", "/social/authorize?" + Net::AuthorizeQuery());
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.contentType.find("text/html"), std::string::npos);
  for (const char* name : {"Amira Haddad", "Bilal Karim", "Chloe Martin", "Dawud Nasser",
                           "Elena Rossi", "Farah Saleh"})
    EXPECT_NE(page.body.find(name), std::string::npos) << name;
  EXPECT_NE(page.body.find("(no e-mail)"), std::string::npos);

  HttpResponse chosen =
      n.Call("POST", "/social/consent", Net::AuthorizeQuery() + "&account=dev-bilal");
  ASSERT_EQ(chosen.status, 302);
  auto fields = ParseForm(Net::Header(chosen, "Location").substr(kRedirect.size() + 1));
  HttpResponse token = n.Exchange(fields["code"]);
  ASSERT_EQ(token.status, 200);
  EXPECT_EQ(json::parse(token.body)["user_id"], "dev-bilal");

  EXPECT_EQ(n.Call("POST", "/social/consent", Net::AuthorizeQuery() + "&account=nobody").status,
            400);
}

TEST(DevSocialToken, CodeIsSpentByItsFirstUseAndBoundToVerifierRedirectAppAndTime) {
  Net n;
  struct Case {
    const char* what;
    std::function<HttpResponse(const std::string& code)> exchange;
  };
  const Case faults[] = {
      {"wrong verifier",
       [&](const std::string& c) {
         return n.Exchange(c, "another-verifier-0123456789-0123456789-012345");
       }},
      {"other redirect",
       [&](const std::string& c) {
         return n.Exchange(c, kVerifier, "http://127.0.0.1:53124/callback");
       }},
      {"other app",
       [&](const std::string& c) { return n.Exchange(c, kVerifier, kRedirect, "other-app"); }},
      {"expired",
       [&](const std::string& c) {
         n.nowMs += 61 * 1000;
         return n.Exchange(c);
       }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    std::string code = n.Code();
    HttpResponse r = f.exchange(code);
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(json::parse(r.body).contains("access_token"));
    // Even the right verifier cannot use a code a failed attempt has spent.
    EXPECT_EQ(n.Exchange(code).status, 400);
  }

  EXPECT_EQ(n.Exchange("made-up-code").status, 400);
  std::string code = n.Code();
  HttpResponse first = n.Exchange(code);
  ASSERT_EQ(first.status, 200);
  json grant = json::parse(first.body);
  EXPECT_EQ(grant["token_type"], "bearer");
  EXPECT_GT(grant["expires_in"].get<int64_t>(), 0);
  HttpResponse reused = n.Exchange(code);
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(json::parse(reused.body)["error"], "invalid_grant");
  EXPECT_EQ(n.Call("POST", "/social/token", "grant_type=password&username=a").status, 400);
}

TEST(DevSocialGraph, MeAnswersTheAskedFieldsAndEmailOnlyWhenShared) {
  Net n;
  std::string amira = n.Token("dev-amira");
  std::string dawud = n.Token("dev-dawud");
  const std::string me = "/social/graph/me?fields=id,first_name,last_name,email";
  json a = json::parse(n.Call("GET", me, "", {{"authorization", "Bearer " + amira}}).body);
  EXPECT_EQ(a, (json{{"id", "dev-amira"},
                     {"first_name", "Amira"},
                     {"last_name", "Haddad"},
                     {"email", "amira@dev.quorvela.test"}}));
  json d = json::parse(n.Call("GET", me + "&access_token=" + dawud).body);
  EXPECT_EQ(d["id"], "dev-dawud");
  EXPECT_FALSE(d.contains("email"));

  EXPECT_EQ(n.Call("GET", me).status, 401);
  EXPECT_EQ(n.Call("GET", me, "", {{"authorization", "Bearer forged"}}).status, 401);
  n.nowMs += DefaultDevSocialSettings().tokenLifetimeMs;
  EXPECT_EQ(n.Call("GET", me, "", {{"authorization", "Bearer " + amira}}).status, 401);
}

TEST(DevSocialGraph, FriendsAndRecordedAppRequests) {
  Net n;
  std::string amira = n.Token("dev-amira");
  std::map<std::string, std::string> auth{{"authorization", "Bearer " + amira}};
  json friends = json::parse(n.Call("GET", "/social/graph/me/friends", "", auth).body);
  std::vector<std::string> ids;
  for (auto& f : friends["data"])
    ids.push_back(f["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"dev-bilal", "dev-chloe", "dev-farah"}));

  HttpResponse sent =
      n.Call("POST", "/social/graph/me/apprequests",
             R"({"message":"Hey! Come and play this awesome game!","title":"QUORVELA"})", auth);
  ASSERT_EQ(sent.status, 200) << sent.body;
  auto recorded = n.network->AppRequests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].id, json::parse(sent.body)["request"]);
  EXPECT_EQ(recorded[0].fromId, "dev-amira");
  EXPECT_EQ(recorded[0].title, "QUORVELA");
  for (const char* bad : {"not json", "{}", R"({"message":7})", R"({"message":""})"})
    EXPECT_EQ(n.Call("POST", "/social/graph/me/apprequests", bad, auth).status, 400) << bad;
  EXPECT_EQ(n.Call("POST", "/social/graph/me/apprequests", R"({"message":"x"})").status, 401);
  EXPECT_EQ(n.network->AppRequests().size(), 1u);
}

// Reads the PNG's header and inflates its pixels.
struct DecodedPng {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rows;  // filter byte + RGBA per row
};
DecodedPng Decode(const std::string& png) {
  DecodedPng out;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto u32 = [&](size_t at) {
    return (uint32_t{static_cast<uint8_t>(png[at])} << 24) |
           (uint32_t{static_cast<uint8_t>(png[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(png[at + 2])} << 8) | static_cast<uint8_t>(png[at + 3]);
  };
  std::string idat;
  for (size_t at = 8; at + 12 <= png.size();) {
    uint32_t len = u32(at);
    std::string type = png.substr(at + 4, 4);
    std::string data = png.substr(at + 8, len);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4);
    EXPECT_EQ(crc, u32(at + 8 + len)) << type;
    if (type == "IHDR") {
      out.width = u32(at + 8);
      out.height = u32(at + 12);
      EXPECT_EQ(data.substr(8, 2), std::string("\x08\x06", 2));  // 8-bit RGBA
    } else if (type == "IDAT") {
      idat += data;
    }
    at += 12 + len;
  }
  out.rows.resize((out.width * 4 + 1) * out.height);
  uLongf size = out.rows.size();
  EXPECT_EQ(
      uncompress(out.rows.data(), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
      Z_OK);
  EXPECT_EQ(size, out.rows.size());
  return out;
}

TEST(DevSocialPicture, IsARealPngDiscReachedThroughTheRedirect) {
  Net n;
  HttpResponse r = n.Call(
      "GET", "/social/graph/dev-amira/picture?width=240&height=240&type=normal&redirect=true");
  ASSERT_EQ(r.status, 302);
  std::string location = Net::Header(r, "Location");
  EXPECT_EQ(location, "/social/pictures/dev-amira.png");
  HttpResponse png = n.Call("GET", location);
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.contentType, "image/png");
  DecodedPng d = Decode(png.body);
  ASSERT_EQ(d.width, 240u);
  ASSERT_EQ(d.height, 240u);
  auto alpha = [&](size_t x, size_t y) { return d.rows[y * (240 * 4 + 1) + 1 + x * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);       // outside the disc
  EXPECT_EQ(alpha(120, 20), 255);  // inside it
  EXPECT_NE(png.body, n.Call("GET", "/social/pictures/dev-bilal.png").body);
  EXPECT_EQ(n.Call("GET", "/social/graph/nobody/picture").status, 404);
}

TEST(DevSocialSettingsFile, AccountsAndFriendshipsReplaceTheDefaults) {
  auto dir = std::filesystem::temp_directory_path() / ("qv_social_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& text) {
    std::ofstream(dir / "social.toml") << text;
    return (dir / "social.toml").string();
  };
  auto s = LoadSocialServiceSettings(write(R"(
friendships = [["t-one", "t-two"]]
[network]
app_id = "quorvela-test"
auto_consent = false
[[accounts]]
id = "t-one"
first_name = "One"
[[accounts]]
id = "t-two"
first_name = "Two"
last_name = "Second"
email = "two@test"
)"));
  EXPECT_EQ(s.appId, "quorvela-test");
  EXPECT_FALSE(s.dev.autoConsent);
  ASSERT_EQ(s.dev.accounts.size(), 2u);
  DevSocialNetwork net(s.dev, [] { return 0; });
  EXPECT_EQ(net.FriendsOf("t-one"), std::vector<std::string>{"t-two"});
  EXPECT_EQ(LoadSocialServiceSettings((dir / "missing.toml").string()).dev.accounts.size(), 6u);

  auto bad = LoadSocialServiceSettings(write(R"(
[[accounts]]
id = "a/b"
first_name = "Slash"
)"));
  EXPECT_THROW(DevSocialNetwork(bad.dev, [] { return 0; }), std::invalid_argument);
  auto badFriend = LoadSocialServiceSettings(write(R"(
friendships = [["solo", "ghost"]]
[[accounts]]
id = "solo"
first_name = "Solo"
)"));
  EXPECT_THROW(DevSocialNetwork(badFriend.dev, [] { return 0; }), std::invalid_argument);
  EXPECT_THROW(LoadSocialServiceSettings(write("[[accounts]]\nid = 5\n")), std::runtime_error);
  // A key no account has (a friendship list written below an account, say)
  // is a mistake, not something to ignore.
  EXPECT_THROW(LoadSocialServiceSettings(
                   write("[[accounts]]\nid = \"x\"\nfirst_name = \"X\"\nfriendships = []\n")),
               std::runtime_error);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::server
