/*
 * Runs a small ad network over HTTP for development: it draws its own pictures, answers load
 * requests with a creative, no fill or a failure, and reports request counts. The constructor
 * draws the pictures once; AddRoutes then publishes them and needs the object to be owned by a
 * shared_ptr already. Load checks the request, draws the outcome at random, builds the JSON and
 * replies at once or through the delay function. mutex_ guards the random generator and the counts
 * by format.
 */
#include "qv/server/ads/dev_ad_network.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "qv/protocol/text_units.h"
#include "qv/server/social/png.h"

namespace qv::server {
namespace {

struct Rgb {
  double r, g, b;
};

// Linear from a at t = 0 to b at t = 1. Nothing is clamped here; Set does that when it stores the
// colour.
Rgb Mix(Rgb a, Rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// A picture drawn from discs over a two-colour gradient: our own creatives.
class Picture {
 public:
  Picture(int w, int h, Rgb top, Rgb bottom) : w_(w), h_(h), px_(static_cast<size_t>(w * h) * 4) {
    for (int y = 0; y < h; ++y) {
      // The last row gets exactly the bottom colour, and max keeps a picture one row high from
      // dividing by zero.
      Rgb c = Mix(top, bottom, static_cast<double>(y) / std::max(1, h - 1));
      for (int x = 0; x < w; ++x)
        Set(x, y, c, 1);
    }
  }
  // A disc with a soft edge; ring > 0 draws only its outline that wide.
  void Disc(double cx, double cy, double r, Rgb c, double ring = 0, double alpha = 1) {
    // The box reaches two pixels past the radius to hold the soft edge and is clipped to the
    // picture, so a disc may lie partly outside it.
    int x0 = std::max(0, static_cast<int>(cx - r - 2)),
        x1 = std::min(w_ - 1, static_cast<int>(cx + r + 2));
    int y0 = std::max(0, static_cast<int>(cy - r - 2)),
        y1 = std::min(h_ - 1, static_cast<int>(cy + r + 2));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        // The distance from the pixel's centre to the disc's edge, negative inside.
        double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy) - r;
        // Folds the distance about the middle of the ring, which lies inside the radius: with r
        // 300 and ring 26, -13 stays -13 while 0 and -26 both become 0, so the band runs from 274
        // to 300.
        if (ring > 0)
          d = std::abs(d + ring / 2) - ring / 2;
        // Full half a pixel inside the edge, half on it and none half a pixel outside, which
        // smooths the outline.
        double cover = std::clamp(0.5 - d, 0.0, 1.0) * alpha;
        if (cover > 0)
          Blend(x, y, c, cover);
      }
  }
  // A coin: gold disc, darker rim, a lighter star-like shine.
  void Coin(double cx, double cy, double r) {
    // The order matters, as each disc covers the one before: the rim stays visible only between
    // 0.82 r and r.
    Disc(cx, cy, r, {0.80, 0.55, 0.05});
    Disc(cx, cy, r * 0.82, {1.0, 0.80, 0.20});
    Disc(cx, cy, r * 0.6, {0.93, 0.66, 0.10}, r * 0.08);
    Disc(cx - r * 0.3, cy - r * 0.3, r * 0.18, {1, 0.97, 0.8}, 0, 0.8);
  }
  std::string Png() const { return EncodePng(w_, h_, px_); }

 private:
  // Does not check x and y, so callers must stay inside the picture. Pixels are stored row by row,
  // four bytes each.
  void Set(int x, int y, Rgb c, double a) {
    uint8_t* p =
        &px_[(static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x)) * 4];
    p[0] = static_cast<uint8_t>(std::lround(std::clamp(c.r, 0.0, 1.0) * 255));
    p[1] = static_cast<uint8_t>(std::lround(std::clamp(c.g, 0.0, 1.0) * 255));
    p[2] = static_cast<uint8_t>(std::lround(std::clamp(c.b, 0.0, 1.0) * 255));
    p[3] = static_cast<uint8_t>(std::lround(a * 255));
  }
  // Mixes with the colour already there and stores full alpha, so the picture stays opaque.
  void Blend(int x, int y, Rgb c, double cover) {
    uint8_t* p =
        &px_[(static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x)) * 4];
    Rgb d{p[0] / 255.0, p[1] / 255.0, p[2] / 255.0};
    Set(x, y, Mix(d, c, cover), 1);
  }
  int w_, h_;
  std::vector<uint8_t> px_;
};

constexpr Rgb kPurple{0.36, 0.16, 0.62}, kViolet{0.61, 0.19, 1.0}, kTeal{0.05, 0.55, 0.60},
    kNavy{0.08, 0.12, 0.35}, kSky{0.35, 0.70, 0.95};

}  // namespace

// The keys become file names in AddRoutes, and Load spells the same names in its image links, so a
// renamed picture must change in both places.
std::map<std::string, std::string> DevAdCreatives() {
  std::map<std::string, std::string> out;
  {
    Picture p(1080, 170, kViolet, kPurple);
    for (int i = 0; i < 3; ++i)
      p.Coin(130 + i * 40, 85, 50);
    p.Coin(1000, 85, 55);
    out["banner-1"] = p.Png();
  }
  {
    Picture p(1080, 170, kTeal, kNavy);
    for (int i = 0; i < 7; ++i)
      p.Disc(60 + i * 160, 85, 30 + (i % 3) * 12, kSky, 8, 0.6);
    out["banner-2"] = p.Png();
  }
  {
    Picture p(720, 1280, kViolet, kNavy);
    p.Disc(360, 520, 300, kSky, 26, 0.5);
    p.Coin(360, 520, 200);
    for (int i = 0; i < 6; ++i)
      p.Coin(90 + i * 108, 880 - (i % 2) * 60, 46);
    out["interstitial-1"] = p.Png();
  }
  // The rewarded video: four frames of a coin falling into a growing pile.
  for (int f = 0; f < 4; ++f) {
    Picture p(720, 1280, kTeal, kPurple);
    // Frame f shows f + 1 coins in the pile, while the falling coin drops 150 pixels a frame, from
    // 180 to 630.
    for (int i = 0; i <= f; ++i)
      p.Coin(250 + i * 75, 880 - i * 20, 70);
    p.Coin(360, 180 + f * 150, 110);
    p.Disc(360, 180 + f * 150, 150, {1, 1, 0.8}, 10, 0.5);
    out["video-1-" + std::to_string(f)] = p.Png();
  }
  return out;
}

namespace {

HttpResponse Refuse(int status, std::string_view code, std::string_view message) {
  nlohmann::json body = {{"error", {{"code", code}, {"message", message}}}};
  return HttpResponse::Json(body.dump(), status);
}

// The first value of each parameter; a broken escape leaves none.
std::map<std::string, std::string> Query(std::string_view q) {
  std::map<std::string, std::string> out;
  // After a broken escape the map is empty, so Load finds no format and answers BAD_FORMAT.
  if (auto params = ParseQuery(q)) {
    for (auto& [key, value] : *params)
      out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// What the creatives say, in the language the device asked for.
struct Copy {
  const char* en;
  const char* ar;
};
// Indexed by pick, as the pictures are: the first text goes with banner-1 and the second with
// banner-2.
constexpr Copy kBannerCopy[] = {{"Collect coins every day!", "اجمع العملات كل يوم!"},
                                {"New words, new friends", "كلمات جديدة وأصدقاء جدد"}};
constexpr Copy kInterstitialCopy{"Play the daily word challenge", "العب تحدي الكلمات اليومي"};
constexpr Copy kVideoCopy{"Watch to the end for 10 coins", "شاهد حتى النهاية لتربح 10 عملات"};

}  // namespace

// The seed fixes the sequence of draws, so the same requests in the same order meet the same
// failures, fills and banners.
DevAdNetwork::DevAdNetwork(AdNetworkSettings settings, AdDelay delay, uint64_t seed)
    : settings_(std::move(settings)), delay_(std::move(delay)), random_(seed) {
  pictures_ = DevAdCreatives();
}

void DevAdNetwork::AddRoutes(HttpRoutes& routes) {
  auto self = shared_from_this();
  routes.Add("GET", "/ads/v1/load",
             [self](const HttpRequest& r, HttpReply reply) { self->Load(r, std::move(reply)); });
  for (const auto& [name, png] : pictures_) {
    // Each handler holds its own copy of the picture and needs neither self nor the lock.
    routes.Get("/ads/v1/creative/" + name + ".png",
               [png = png](const HttpRequest&) { return HttpResponse::Text(png, "image/png"); });
  }
  routes.Get("/ads/v1/stats", [self](const HttpRequest&) {
    std::lock_guard lock(self->mutex_);
    nlohmann::json body = {{"requests", self->requests_.load()}, {"byFormat", self->byFormat_}};
    return HttpResponse::Json(body.dump());
  });
}

void DevAdNetwork::Load(const HttpRequest& request, HttpReply reply) {
  auto q = Query(request.query);
  // Looking up a missing parameter with [] gives an empty string, which the checks below refuse.
  const std::string format = q["format"];
  if (format != "banner" && format != "interstitial" && format != "rewarded") {
    reply(Refuse(400, "BAD_FORMAT", "format must be banner, interstitial or rewarded"));
    return;
  }
  if (q["unit"].empty() || q["unit"].size() > 128) {
    reply(Refuse(400, "BAD_UNIT", "unit is required"));
    return;
  }
  if (q["app"] != settings_.appId) {
    reply(Refuse(403, "UNKNOWN_APP", "unknown app id"));
    return;
  }
  // Counted only after the checks, so refused requests stay out of the statistics while simulated
  // failures and no-fills are in them.
  ++requests_;
  bool fail, fill;
  int pick;
  {
    std::lock_guard lock(mutex_);
    ++byFormat_[format];
    // Draws lie from 0 up to but not including 1, so a rate of 0 never succeeds and a rate of 1
    // always does. All three draws are made for each request, which keeps the sequence independent
    // of the rates.
    std::uniform_real_distribution<double> u(0, 1);
    fail = u(random_) < settings_.failureRate;
    fill = u(random_) < settings_.fillRate;
    pick = std::uniform_int_distribution<int>(0, 1)(random_);
  }
  const bool arabic = q["lang"] == "ar";
  // The links use the host name the device itself sent, so it can fetch the pictures from where it
  // reached the server. A missing or overlong header leaves the loopback address, which works only
  // on the same machine.
  std::string host = "127.0.0.1";
  if (auto it = request.headers.find("host");
      it != request.headers.end() && it->second.size() < 256)
    host = it->second;
  const std::string base = "http://" + host + "/ads/v1/creative/";
  HttpResponse answer;
  // A failure takes precedence over the fill draw.
  if (fail) {
    answer = Refuse(503, "UNAVAILABLE", "the ad server could not answer");
  } else if (!fill) {
    answer = HttpResponse::Json(R"({"fill":false})");
  } else {
    nlohmann::json c;
    c["format"] = format;
    if (format == "banner") {
      c["id"] = "banner-" + std::to_string(pick + 1);
      c["images"] = {base + "banner-" + std::to_string(pick + 1) + ".png"};
      c["headline"] = arabic ? kBannerCopy[pick].ar : kBannerCopy[pick].en;
    } else if (format == "interstitial") {
      c["id"] = "interstitial-1";
      c["images"] = {base + "interstitial-1.png"};
      c["headline"] = arabic ? kInterstitialCopy.ar : kInterstitialCopy.en;
    } else {
      c["id"] = "video-1";
      c["images"] = nlohmann::json::array();
      for (int f = 0; f < 4; ++f)
        c["images"].push_back(base + "video-1-" + std::to_string(f) + ".png");
      c["headline"] = arabic ? kVideoCopy.ar : kVideoCopy.en;
      c["seconds"] = settings_.videoSeconds;
      c["reward"] = {{"type", "coins"}, {"amount", settings_.rewardAmount}};
    }
    // Both languages, so that the device's headline follows a change of its
    // interface language without asking again.
    const Copy& copy = format == "banner"         ? kBannerCopy[pick]
                       : format == "interstitial" ? kInterstitialCopy
                                                  : kVideoCopy;
    c["headlines"] = {{"en", copy.en}, {"ar", copy.ar}};
    answer = HttpResponse::Json(nlohmann::json{{"fill", true}, {"creative", c}}.dump());
  }
  // 0.25 seconds becomes 250 ms. A negative setting counts as no delay, and without a delay
  // function the answer also goes out at once.
  const auto ms = static_cast<int64_t>(std::llround(std::max(0.0, settings_.delaySeconds) * 1000));
  if (ms <= 0 || !delay_) {
    reply(std::move(answer));
    return;
  }
  // The callback owns the reply and the finished answer, so it needs nothing from this object when
  // it runs. It is mutable because it moves the answer out.
  delay_(ms, [reply = std::move(reply), answer = std::move(answer)]() mutable {
    reply(std::move(answer));
  });
}

}  // namespace qv::server
