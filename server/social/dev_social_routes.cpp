/*
 * Puts the development social network behind HTTP: an authorize page, consent, token exchange,
 * token check, and a small graph API for profile, friends, app requests and pictures. Handlers
 * turn query or body text into a field map, call DevSocialNetwork, and convert its result to JSON,
 * HTML or a redirect. Login state lives in the network or travels in the page's hidden fields, not
 * in this code. Each handler captures what it needs by value; those that call the network hold a
 * shared_ptr, which keeps it alive as long as the routes.
 */
#include "qv/server/social/dev_social_routes.h"

#include <nlohmann/json.hpp>

#include "qv/protocol/text_units.h"

#include <sstream>

namespace qv::server {

using nlohmann::json;

namespace {

// Both quote characters are escaped too, so the result fits inside a quoted attribute as well as
// in text. Apply it once per value: a second pass would turn "&amp;" into "&amp;amp;".
std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A missing field and an empty one look the same to callers; the checks that follow treat both as
// absent.
std::string Field(const std::map<std::string, std::string>& f, const std::string& name) {
  auto it = f.find(name);
  return it == f.end() ? std::string{} : it->second;
}

// The values are matched by position, so their order must follow the members of AuthorizeRequest.
// Nothing is validated here; CheckAuthorize does that.
AuthorizeRequest AuthorizeFrom(const std::map<std::string, std::string>& f) {
  return {Field(f, "response_type"), Field(f, "client_id"),      Field(f, "redirect_uri"),
          Field(f, "state"),         Field(f, "code_challenge"), Field(f, "code_challenge_method")};
}

HttpResponse OAuthError(int status, const std::string& error, const std::string& description) {
  return HttpResponse::Json(json{{"error", error}, {"error_description", description}}.dump(),
                            status);
}

HttpResponse Redirect(const std::string& location) {
  HttpResponse r = HttpResponse::Text("", "text/plain", 302);
  r.headers.emplace_back("Location", location);
  // After consent the location contains a one-time code, so the answer must not be kept in a
  // cache.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// The bearer token of a graph call: the Authorization header, else the
// access_token field of the query.
std::string BearerOf(const HttpRequest& req) {
  auto h = req.headers.find("authorization");
  if (h != req.headers.end()) {
    const std::string prefix = "Bearer ";
    if (h->second.compare(0, prefix.size(), prefix) == 0)
      return h->second.substr(prefix.size());
    // A header with another scheme ends the search with an empty token, which Owner rejects; the
    // query is consulted only when the header is absent.
    return {};
  }
  return Field(ParseForm(req.query), "access_token");
}

// Expects a request that has passed CheckAuthorize. Every account gets its own form, which repeats
// the whole request in hidden fields, because the server remembers nothing between this page and
// the consent post.
std::string LoginPage(const DevSocialNetwork& net, const AuthorizeRequest& r) {
  std::ostringstream page;
  page << "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Development social "
          "network: log in</title></head>\n<body>\n<h1>Log in to "
       << HtmlEscape(r.clientId) << "</h1>\n<p>Pick an account of the development network.</p>\n";
  for (const auto& a : net.Settings().accounts) {
    page << "<form method=\"post\" action=\"/social/consent\">"
         << "<input type=\"hidden\" name=\"response_type\" value=\"code\">"
         << "<input type=\"hidden\" name=\"client_id\" value=\"" << HtmlEscape(r.clientId) << "\">"
         << "<input type=\"hidden\" name=\"redirect_uri\" value=\"" << HtmlEscape(r.redirectUri)
         << "\">"
         << "<input type=\"hidden\" name=\"state\" value=\"" << HtmlEscape(r.state) << "\">"
         << "<input type=\"hidden\" name=\"code_challenge\" value=\"" << HtmlEscape(r.codeChallenge)
         << "\">"
         << "<input type=\"hidden\" name=\"code_challenge_method\" value=\"S256\">"
         << "<input type=\"hidden\" name=\"account\" value=\"" << HtmlEscape(a.id) << "\">"
         << "<img src=\"/social/pictures/" << HtmlEscape(a.id)
         << ".png\" width=\"48\" height=\"48\" alt=\"\"> "
         << "<button type=\"submit\">" << HtmlEscape(a.firstName + " " + a.lastName) << "</button> "
         << HtmlEscape(a.email.empty() ? "(no e-mail)" : a.email) << "</form>\n";
  }
  page << "</body></html>\n";
  return page.str();
}

// Shared by the consent form and the automatic path of the authorize route. CheckAuthorize runs
// first so that the answer can give its reason, as Consent itself only returns nothing.
HttpResponse ConsentAnswer(DevSocialNetwork& net, const AuthorizeRequest& r,
                           const std::string& account) {
  if (std::string why = net.CheckAuthorize(r); !why.empty())
    return HttpResponse::Error(400, why);
  auto location = net.Consent(r, account);
  if (!location)
    return HttpResponse::Error(400, "unknown account");
  return Redirect(*location);
}

// Builds only the fields asked for, with id and name as the default. Unknown names are ignored, so
// "id,email" for an account without an e-mail gives just the id.
json ProfileJson(const DevSocialAccount& a, const std::string& fieldsText) {
  std::vector<std::string> fields;
  std::string fieldList = fieldsText.empty() ? "id,name" : fieldsText;
  std::stringstream ss(fieldList);
  // Items are not trimmed: in "id, name" the second item keeps its leading space and matches
  // nothing.
  for (std::string f; std::getline(ss, f, ',');)
    fields.push_back(f);
  json out = json::object();
  for (const auto& f : fields) {
    if (f == "id")
      out["id"] = a.id;
    else if (f == "first_name")
      out["first_name"] = a.firstName;
    else if (f == "last_name")
      out["last_name"] = a.lastName;
    else if (f == "name")
      out["name"] = a.firstName + (a.lastName.empty() ? "" : " " + a.lastName);
    else if (f == "email" && !a.email.empty())
      out["email"] = a.email;  // an account that shares no e-mail has no field
  }
  return out;
}

}  // namespace

// Text that ParseQuery cannot parse becomes an empty map, so handlers see missing fields instead
// of a separate parse error.
std::map<std::string, std::string> ParseForm(const std::string& text) {
  std::map<std::string, std::string> out;
  if (auto params = ParseQuery(text)) {
    // Because emplace does not overwrite, the first value stays if a key comes up again.
    for (auto& [key, value] : *params)
      out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// Call this once the network is fully built: the picture routes at the end are created from the
// accounts present at that moment.
void InstallDevSocialRoutes(HttpRoutes& routes, std::shared_ptr<DevSocialNetwork> network) {
  routes.Get("/social/authorize", [network](const HttpRequest& req) {
    auto f = ParseForm(req.query);
    AuthorizeRequest r = AuthorizeFrom(f);
    // Never redirect a request we could not check: the error stays on our page.
    if (std::string why = network->CheckAuthorize(r); !why.empty())
      return HttpResponse::Error(400, why);
    // Naming an account in the query skips the login page, which is allowed only when the settings
    // turn automatic consent on.
    std::string devAccount = Field(f, "dev_account");
    if (!devAccount.empty()) {
      if (!network->Settings().autoConsent)
        return HttpResponse::Error(403, "automatic consent is off on this network");
      return ConsentAnswer(*network, r, devAccount);
    }
    return HttpResponse::Text(LoginPage(*network, r), "text/html; charset=utf-8");
  });

  // The request fields come back from the browser and may differ from those the page was built
  // with, so ConsentAnswer checks them all again.
  routes.Add("POST", "/social/consent", [network](const HttpRequest& req, HttpReply reply) {
    auto f = ParseForm(req.body);
    reply(ConsentAnswer(*network, AuthorizeFrom(f), Field(f, "account")));
  });

  routes.Add("POST", "/social/token", [network](const HttpRequest& req, HttpReply reply) {
    auto f = ParseForm(req.body);
    if (Field(f, "grant_type") != "authorization_code") {
      reply(OAuthError(400, "unsupported_grant_type", "only authorization_code"));
      return;
    }
    // Whatever the outcome, a code that was found is used up by this call, so repeating the same
    // post fails with invalid_grant.
    auto result = network->ExchangeCode(Field(f, "code"), Field(f, "code_verifier"),
                                        Field(f, "redirect_uri"), Field(f, "client_id"));
    if (auto* error = std::get_if<std::string>(&result)) {
      reply(OAuthError(400, *error, "the code, verifier, client or redirect_uri do not match"));
      return;
    }
    // The string alternative was ruled out above, so this get cannot throw.
    const TokenGrant& g = std::get<TokenGrant>(result);
    HttpResponse r = HttpResponse::Json(json{
        {"access_token", g.accessToken},
        {"token_type", "bearer"},
        {"expires_in", g.expiresInSeconds},
        {"user_id", g.userId}}.dump());
    // The body contains the access token, so it must not be cached.
    r.headers.emplace_back("Cache-Control", "no-store");
    reply(std::move(r));
  });

  // An unusable token is a normal answer here, with valid set to false, and not an OAuth error as
  // in the graph routes.
  routes.Add("POST", "/social/check", [network](const HttpRequest& req, HttpReply reply) {
    auto identity = network->Check(Field(ParseForm(req.body), "access_token"));
    if (!identity) {
      reply(HttpResponse::Json(json{{"valid", false}}.dump()));
      return;
    }
    reply(HttpResponse::Json(json{
        {"valid", true},
        {"id", identity->socialId},
        {"app_id", identity->appId},
        {"first_name", identity->firstName},
        {"last_name", identity->lastName},
        {"email", identity->email},
        {"friends",
         identity->friendIds}}.dump()));
  });

  routes.Get("/social/graph/me", [network](const HttpRequest& req) {
    auto owner = network->Owner(BearerOf(req));
    if (!owner)
      return OAuthError(401, "invalid_token", "the access token is unknown or expired");
    // Not null: Consent issues codes only for accounts it finds, tokens come only from those
    // codes, and accounts are not removed afterwards.
    const DevSocialAccount* a = network->FindAccount(owner->accountId);
    return HttpResponse::Json(ProfileJson(*a, Field(ParseForm(req.query), "fields")).dump());
  });

  routes.Get("/social/graph/me/friends", [network](const HttpRequest& req) {
    auto owner = network->Owner(BearerOf(req));
    if (!owner)
      return OAuthError(401, "invalid_token", "the access token is unknown or expired");
    json data = json::array();
    for (const auto& id : network->FriendsOf(owner->accountId)) {
      // The constructor refuses friendships that name unknown accounts, so every friend id
      // resolves.
      const DevSocialAccount* f = network->FindAccount(id);
      data.push_back({{"id", f->id}, {"name", f->firstName + " " + f->lastName}});
    }
    // Taken before data is moved into the answer, since reading the size after the move would not
    // give the number of friends.
    size_t count = data.size();
    return HttpResponse::Json(json{{"data", std::move(data)}, {"count", count}}.dump());
  });

  routes.Add(
      "POST", "/social/graph/me/apprequests", [network](const HttpRequest& req, HttpReply reply) {
        auto owner = network->Owner(BearerOf(req));
        if (!owner) {
          reply(OAuthError(401, "invalid_token", "the access token is unknown or expired"));
          return;
        }
        // With exceptions turned off, malformed JSON gives a discarded value, which the is_object
        // test below rejects.
        json body = json::parse(req.body, nullptr, false);
        // The order matters: contains must come before the brackets, which would insert a null
        // member if the key were missing, and is_string before get, which throws on another type.
        // Sizes are in bytes, so a message of 1024 passes and one of 1025 does not; a title is
        // optional, up to 256.
        if (!body.is_object() || !body.contains("message") || !body["message"].is_string() ||
            body["message"].get<std::string>().empty() ||
            body["message"].get<std::string>().size() > 1024 ||
            (body.contains("title") &&
             (!body["title"].is_string() || body["title"].get<std::string>().size() > 256))) {
          reply(OAuthError(400, "invalid_request", "message (text) and title (text) expected"));
          return;
        }
        // The title's type was checked above; value would throw if it were present but not a
        // string. When it is absent, an empty title is recorded.
        std::string id = network->RecordAppRequest(*owner, body["message"].get<std::string>(),
                                                   body.value("title", std::string{}));
        reply(HttpResponse::Json(json{{"request", id}}.dump()));
      });

  // Pictures are public, like a network's profile pictures: one route per
  // account, known at start.
  for (const auto& a : network->Settings().accounts) {
    std::string pngPath = "/social/pictures/" + a.id + ".png";
    // Redirects to the image by default; with redirect set to "false" or "0" it answers with JSON
    // that holds the image path and size instead.
    routes.Get("/social/graph/" + a.id + "/picture", [pngPath](const HttpRequest& req) {
      auto f = ParseForm(req.query);
      if (Field(f, "redirect") == "false" || Field(f, "redirect") == "0")
        return HttpResponse::Json(
            json{{"data", {{"url", pngPath}, {"width", 240}, {"height", 240}}}}.dump());
      return Redirect(pngPath);
    });
    // The id is copied into the handler because the loop variable is a reference that ends with
    // its iteration, while the handler runs later.
    routes.Get(pngPath, [network, id = a.id](const HttpRequest&) {
      HttpResponse r = HttpResponse::Text(network->Picture(id), "image/png");
      // Pictures are made once in the constructor, so clients may keep them for a day, which is
      // 86400 seconds.
      r.headers.emplace_back("Cache-Control", "public, max-age=86400");
      return r;
    });
  }
}

}  // namespace qv::server
