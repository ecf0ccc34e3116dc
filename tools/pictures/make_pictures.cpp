// Draws the game's pictures: shapes measured by their distance to each pixel,
// so every edge is smooth, written as PNG through SDL_image. The results are
// kept in assets/; run this again after changing a picture.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <SDL.h>
#include <SDL_image.h>

namespace {

// Channels run from 0 to 1, and the colour is not multiplied by its alpha.
struct Rgba {
  float r, g, b, a;
};

// Takes 0xRRGGBB: 0xFFC23D splits into 255, 194 and 61, giving about 1.0, 0.76 and 0.24.
Rgba Hex(unsigned v, float a = 1) {
  return Rgba{((v >> 16) & 255) / 255.0f, ((v >> 8) & 255) / 255.0f, (v & 255) / 255.0f, a};
}

// Signed distance in pixels: negative inside.
using Shape = std::function<float(float x, float y)>;

Shape Circle(float cx, float cy, float r) {
  return [=](float x, float y) { return std::hypot(x - cx, y - cy) - r; };
}
// Measures the distance to a box shrunk by r on each side, then takes r off, which rounds the
// corners. r may be at most half the shorter side. For (4, 34, 124, 94, 30) the centre gives -30,
// the distance to the upper and lower edges.
Shape RoundRect(float x0, float y0, float x1, float y1, float r) {
  return [=](float x, float y) {
    float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, hw = (x1 - x0) / 2 - r, hh = (y1 - y0) / 2 - r;
    float dx = std::abs(x - cx) - hw, dy = std::abs(y - cy) - hh;
    return std::hypot(std::max(dx, 0.0f), std::max(dy, 0.0f)) + std::min(std::max(dx, dy), 0.0f) -
           r;
  };
}
Shape Segment(float ax, float ay, float bx, float by, float w) {
  return [=](float x, float y) {
    float px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
    // t is the nearest place along the line, held between the two ends; the clamp is what makes
    // the ends round. The ends must differ, or this divides zero by zero.
    float t = std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
    return std::hypot(px - t * dx, py - t * dy) - w / 2;
  };
}
Shape Polygon(std::vector<std::pair<float, float>> pts) {
  return [=](float x, float y) {
    float d = 1e9f;
    bool inside = false;
    for (size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
      auto [xi, yi] = pts[i];
      auto [xj, yj] = pts[j];
      // Counts the edges crossed by a ray to the right; an odd number means inside. The first test
      // also rules out level edges, so the division by yj - yi is never by zero.
      if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi)
        inside = !inside;
      d = std::min(d, Segment(xi, yi, xj, yj, 0)(x, y));
    }
    return inside ? -d : d;
  };
}
// Inside a and outside b at once, since the larger of the two distances decides.
Shape Minus(Shape a, Shape b) {
  return [=](float x, float y) { return std::max(a(x, y), -b(x, y)); };
}

class Canvas {
 public:
  explicit Canvas(int size) : n_(size), px_(static_cast<size_t>(size * size), Rgba{0, 0, 0, 0}) {}
  // Blends over what is already there, so later shapes cover earlier ones and the order of the
  // calls is part of the picture.
  void Fill(const Shape& s, Rgba c) {
    for (int y = 0; y < n_; ++y)
      for (int x = 0; x < n_; ++x) {
        // Turns the distance at the pixel's centre into coverage: -0.5 or less is full, 0 is half
        // and 0.5 or more is none, giving an edge one pixel wide.
        float cover = std::clamp(0.5f - s(x + 0.5f, y + 0.5f), 0.0f, 1.0f) * c.a;
        if (cover <= 0)
          continue;
        Rgba& d = px_[static_cast<size_t>(y * n_ + x)];
        // The usual "over" blend. Because stored colours are not multiplied by alpha, each is
        // weighted by its own share and divided by the new alpha; otherwise edges over transparent
        // pixels would turn dark.
        float a = cover + d.a * (1 - cover);
        if (a <= 0)
          continue;
        d.r = (c.r * cover + d.r * d.a * (1 - cover)) / a;
        d.g = (c.g * cover + d.g * d.a * (1 - cover)) / a;
        d.b = (c.b * cover + d.b * d.a * (1 - cover)) / a;
        d.a = a;
      }
  }
  bool Save(const std::string& path) const {
    // RGBA32 means the bytes lie in the order R, G, B, A on any machine, which the four writes
    // below depend on.
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, n_, n_, 32, SDL_PIXELFORMAT_RGBA32);
    if (!s)
      return false;
    auto* out = static_cast<uint8_t*>(s->pixels);
    for (int y = 0; y < n_; ++y)
      for (int x = 0; x < n_; ++x) {
        const Rgba& p = px_[static_cast<size_t>(y * n_ + x)];
        // Rows are stepped by pitch because SDL may pad them beyond four bytes a pixel.
        uint8_t* o = out + y * s->pitch + x * 4;
        o[0] = static_cast<uint8_t>(std::lround(p.r * 255));
        o[1] = static_cast<uint8_t>(std::lround(p.g * 255));
        o[2] = static_cast<uint8_t>(std::lround(p.b * 255));
        o[3] = static_cast<uint8_t>(std::lround(p.a * 255));
      }
    bool ok = IMG_SavePNG(s, path.c_str()) == 0;
    SDL_FreeSurface(s);
    return ok;
  }
  int n() const { return n_; }

 private:
  int n_;
  std::vector<Rgba> px_;
};

std::vector<std::pair<float, float>> Star(float cx, float cy, float outer, float inner) {
  std::vector<std::pair<float, float>> pts;
  for (int i = 0; i < 10; ++i) {
    // Ten points 36 degrees apart, alternating between the radii. The quarter turn taken off puts
    // the first outer point straight up, because y grows downwards.
    float a = static_cast<float>(i) * 3.14159265f / 5 - 3.14159265f / 2;
    float r = i % 2 ? inner : outer;
    pts.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a));
  }
  return pts;
}

void Speaker(Canvas& c, Rgba ink) {
  // Coordinates are given for a 128-pixel canvas and scaled to the actual size.
  float s = static_cast<float>(c.n()) / 128;
  c.Fill(RoundRect(22 * s, 48 * s, 46 * s, 80 * s, 4 * s), ink);
  c.Fill(Polygon({{40 * s, 50 * s}, {70 * s, 26 * s}, {70 * s, 102 * s}, {40 * s, 78 * s}}), ink);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <assets-dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const Rgba primary = Hex(0x4F7CFF), ink = Hex(0xFFFFFF), gold = Hex(0xFFC23D),
             goldDark = Hex(0xE09A12);
  const Rgba green = Hex(0x2BB673), red = Hex(0xEF476F), grey = Hex(0xB8C0CC),
             greyDark = Hex(0x8A94A6);
  bool ok = true;
  // A failed picture is reported and the rest are still drawn; ok remembers the failure for the
  // exit code.
  auto save = [&](const Canvas& c, const char* name) {
    bool done = c.Save(dir + "/" + name);
    std::printf("%s %s\n", done ? "wrote" : "FAILED", (dir + "/" + name).c_str());
    ok = ok && done;
  };

  {  // A head and shoulders on a soft disc: a player without a picture.
    Canvas c(256);
    c.Fill(Circle(128, 128, 126), Hex(0xDCE3F0));
    // The inner Minus is everything outside the background disc, out to a radius of 400, well
    // beyond the canvas corners about 181 away. Taking that from the large circle leaves only the
    // shoulders that lie within the disc.
    auto body = Minus(Circle(128, 250, 92), Minus(Circle(128, 128, 400), Circle(128, 128, 126)));
    c.Fill(body, greyDark);
    c.Fill(Circle(128, 104, 48), greyDark);
    save(c, "default_avatar.png");
  }
  {  // A picture that could not be shown: hills under a sun in a frame.
    Canvas c(256);
    c.Fill(RoundRect(8, 8, 248, 248, 28), Hex(0xE8ECF4));
    c.Fill(Circle(178, 82, 26), gold);
    c.Fill(Polygon({{24, 220}, {96, 112}, {150, 190}, {176, 158}, {232, 220}}), grey);
    save(c, "default_picture.png");
  }
  {
    Canvas c(128);
    c.Fill(Circle(64, 64, 60), goldDark);
    c.Fill(Circle(64, 60, 54), gold);
    c.Fill(Minus(Circle(64, 60, 34), Circle(64, 60, 25)), goldDark);
    save(c, "coin.png");
  }
  {
    Canvas c(128);
    // The dark star is slightly larger and four pixels lower, so it shows as a rim beneath the
    // gold one.
    c.Fill(Polygon(Star(64, 68, 60, 26)), goldDark);
    c.Fill(Polygon(Star(64, 64, 56, 23)), gold);
    save(c, "star.png");
  }
  {
    Canvas c(128);
    Speaker(c, primary);
    // A ring eight pixels wide with everything left of x = 78 cut away, which leaves an arc to the
    // right of the speaker. wave(30) lies between radii 22 and 30.
    auto wave = [&](float r) {
      return Minus(Minus(Circle(64, 64, r), Circle(64, 64, r - 8)), RoundRect(0, 0, 78, 128, 0));
    };
    c.Fill(wave(30), primary);
    c.Fill(wave(48), primary);
    save(c, "sound_on.png");
  }
  {
    Canvas c(128);
    Speaker(c, greyDark);
    c.Fill(Segment(82, 46, 112, 82, 9), red);
    c.Fill(Segment(112, 46, 82, 82, 9), red);
    save(c, "sound_off.png");
  }
  {  // Language and option buttons: chosen and not chosen.
    Canvas on(128), off(128);
    on.Fill(RoundRect(4, 24, 124, 104, 40), primary);
    // The two strokes share the point (58, 82), where their round ends join without a notch.
    on.Fill(Segment(40, 64, 58, 82, 12), ink);
    on.Fill(Segment(58, 82, 90, 46, 12), ink);
    off.Fill(RoundRect(4, 24, 124, 104, 40), grey);
    // Inset by eight pixels on each side, so the grey beneath remains as a border.
    off.Fill(RoundRect(12, 32, 116, 96, 32), Hex(0xF4F6FA));
    save(on, "button_on.png");
    save(off, "button_off.png");
  }
  {  // Button faces that carry a label: flat, for the button's own rounded
     // shape to cut, so they stretch to any width without warped corners.
     // Chosen is the gold of the other buttons, not chosen a quiet grey; the
     // dark label reads on both.
    Canvas on(128), off(128);
    // The outermost pixel centres lie half a pixel inside, which is full coverage, so the face is
    // opaque right to the edge.
    on.Fill(RoundRect(0, 0, 128, 128, 0), gold);
    off.Fill(RoundRect(0, 0, 128, 128, 0), Hex(0xDDE2EC));
    save(on, "button_active.png");
    save(off, "button_inactive.png");
  }
  {  // Switches: on and off.
    Canvas on(128), off(128);
    // A radius of 30 is half the height of 60, so the ends are half circles. The knobs sit at the
    // centres of those ends, x = 94 and x = 34, with a margin of six pixels.
    on.Fill(RoundRect(4, 34, 124, 94, 30), green);
    on.Fill(Circle(94, 64, 24), ink);
    off.Fill(RoundRect(4, 34, 124, 94, 30), grey);
    off.Fill(Circle(34, 64, 24), ink);
    save(on, "toggle_on.png");
    save(off, "toggle_off.png");
  }
  {  // The language button: a globe.
    Canvas c(128);
    c.Fill(Circle(64, 64, 58), primary);
    c.Fill(Minus(Circle(64, 64, 44), Circle(64, 64, 38)), ink);
    c.Fill(Segment(20, 64, 108, 64, 6), ink);
    c.Fill(Segment(64, 20, 64, 108, 6), ink);
    c.Fill(Minus(Minus(Circle(64, 64, 44), Circle(64, 64, 40)), RoundRect(0, 0, 128, 128, 0)), ink);
    // Two nested rounded boxes, six pixels apart, leave an outline that stands for the curved
    // meridians.
    auto meridian = Minus(RoundRect(44, 22, 84, 106, 20), RoundRect(50, 28, 78, 100, 14));
    c.Fill(meridian, ink);
    save(c, "language.png");
  }
  {
    Canvas c(64);
    c.Fill(Circle(32, 32, 28), ink);
    c.Fill(Circle(32, 32, 22), green);
    save(c, "online_dot.png");
  }
  {
    Canvas c(128);
    c.Fill(Circle(64, 64, 60), Hex(0x39415A));
    c.Fill(Segment(42, 42, 86, 86, 12), ink);
    c.Fill(Segment(86, 42, 42, 86, 12), ink);
    save(c, "close.png");
  }
  {  // The two vote buttons.
    Canvas yes(128), no(128);
    yes.Fill(Circle(64, 64, 60), green);
    yes.Fill(Segment(36, 66, 56, 86, 13), ink);
    yes.Fill(Segment(56, 86, 94, 44, 13), ink);
    no.Fill(Circle(64, 64, 60), red);
    no.Fill(Segment(42, 42, 86, 86, 13), ink);
    no.Fill(Segment(86, 42, 42, 86, 13), ink);
    save(yes, "vote_true.png");
    save(no, "vote_false.png");
  }
  {
    Canvas c(128);
    c.Fill(Segment(80, 24, 40, 64, 16), Hex(0x39415A));
    c.Fill(Segment(40, 64, 80, 104, 16), Hex(0x39415A));
    save(c, "back.png");
  }
  {  // The loading spinner: twelve dots round a ring, fading behind the
     // brightest against the clockwise turn, so the turn is seen.
    Canvas c(256);
    for (int i = 0; i < 12; ++i) {
      const float a = static_cast<float>(i) * 3.14159265f / 6;
      const float fade = 1.0f - static_cast<float>(i) / 13.0f;
      // Dot 0 is at the top and, as the sine is subtracted, the next ones go anticlockwise: dot 3
      // is at the far left. From first to last the radius falls from 18 to about 11.2 and the
      // alpha from 1 to about 0.28, so the last dot is still visible.
      c.Fill(Circle(128 - 96 * std::sin(a), 128 - 96 * std::cos(a), 10 + 8 * fade),
             Hex(0xFFFFFF, 0.15f + 0.85f * fade));
    }
    save(c, "spinner.png");
  }
  return ok ? 0 : 1;
}
