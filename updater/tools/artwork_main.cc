// lumora-updater-artwork: draws the updater window's pictures and writes
// them as PNG files into the folder it is given (the program's resource
// bundle, "mac-updater_UpdaterApp.bundle"), at twice the window's design
// size, under the names the window looks up first:
//   bg_installing@2x.png       the background, 1148 by 716 (574 by 358 points)
//   bar_installing@2x.png      the progress bar's fill, 1148 by 12
//   btn_dialog_primary@2x.png  the download button, 320 by 80
// The pictures are drawn here, from nothing but arithmetic, so the repository
// holds no binary artwork; the build runs this tool. The background keeps
// its lowest 98 points (the progress bar and the status line) dark.
//
//   lumora-updater-artwork <folder>     exit 0 when all three were written
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

struct Rgb {
  double r, g, b;
};

Rgb Mix(const Rgb& a, const Rgb& b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// An RGBA picture, drawn one pixel at a time.
struct Canvas {
  int w, h;
  std::vector<unsigned char> px;
  Canvas(int width, int height)
      : w(width), h(height), px(static_cast<std::size_t>(width) * height * 4, 0) {}
  void Set(int x, int y, const Rgb& c, double alpha = 1) {
    unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
    const auto byte = [](double v) {
      return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 255.0)));
    };
    p[0] = byte(c.r), p[1] = byte(c.g), p[2] = byte(c.b), p[3] = byte(alpha * 255);
  }
  bool Write(const std::string& path) const {
    return stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4) != 0;
  }
};

double Smooth(double edge0, double edge1, double x) {
  const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

constexpr Rgb kTeal{22, 207, 196}, kSky{64, 156, 255}, kViolet{104, 88, 226};

// A dark night-blue field with two soft glows, a ring with a dot on it (the
// mark) in the upper middle, and faint diagonal light streaks.
Canvas Background() {
  const int W = 1148, H = 716;
  const double band = H - 2 * 98;  // below: the bar and the status line
  Canvas c(W, H);
  const Rgb top{21, 29, 45}, bottom{17, 20, 28};
  const double mx = W * 0.5, my = H * 0.38, ring = 78, thick = 14;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      Rgb col = Mix(top, bottom, static_cast<double>(y) / (H - 1));
      // The glows, faded out before the bottom band.
      const double fade = 1 - Smooth(band - 160, band, y);
      const auto glow = [&](double gx, double gy, double radius, const Rgb& tint, double k) {
        const double d = std::hypot(x - gx, y - gy) / radius;
        const double a = k * std::exp(-d * d) * fade;
        col = Mix(col, tint, a);
      };
      glow(W * 0.74, H * 0.22, W * 0.42, kTeal, 0.30);
      glow(W * 0.16, H * 0.10, W * 0.36, kViolet, 0.26);
      // Streaks: thin bright diagonals, faint.
      const double s = std::fmod((x + y * 0.6) / 86.0, 1.0);
      const double streak = std::exp(-std::pow((s - 0.5) / 0.012, 2)) * 0.035 * fade;
      col = Mix(col, Rgb{200, 230, 255}, streak);
      // The mark: a ring shaded from teal to sky, antialiased over a pixel.
      const double d = std::hypot(x + 0.5 - mx, y + 0.5 - my);
      const double on_ring = std::clamp(thick / 2 + 0.5 - std::fabs(d - ring), 0.0, 1.0);
      if (on_ring > 0) {
        const double t = std::clamp((x - (mx - ring)) / (2 * ring), 0.0, 1.0);
        col = Mix(col, Mix(kTeal, kSky, t), on_ring);
      }
      // Its halo and the dot at the ring's upper right.
      col = Mix(col, kTeal, 0.18 * std::exp(-std::pow((d - ring) / 26, 2)));
      const double dot = std::hypot(x + 0.5 - (mx + ring * 0.707), y + 0.5 - (my - ring * 0.707));
      const double on_dot = std::clamp(16 + 0.5 - dot, 0.0, 1.0);
      if (on_dot > 0) col = Mix(col, Rgb{236, 252, 250}, on_dot);
      c.Set(x, y, col);
    }
  }
  return c;
}

// Teal to sky across, a little lighter along its top row.
Canvas Bar() {
  const int W = 1148, H = 12;
  Canvas c(W, H);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      Rgb col = Mix(kTeal, kSky, static_cast<double>(x) / (W - 1));
      if (y < 3) col = Mix(col, Rgb{255, 255, 255}, 0.22 * (3 - y) / 3);
      c.Set(x, y, col);
    }
  }
  return c;
}

// A rounded rectangle (corner radius 24, 12 points) shaded teal to sky, its
// corners transparent, antialiased over a pixel.
Canvas Button() {
  const int W = 320, H = 80;
  const double r = 24;
  Canvas c(W, H);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      const double qx = std::max({r - px, px - (W - r), 0.0});
      const double qy = std::max({r - py, py - (H - r), 0.0});
      const double outside = std::hypot(qx, qy) - r;  // < 0 inside the corners' arcs
      const double alpha = std::clamp(0.5 - outside, 0.0, 1.0);
      Rgb col = Mix(kTeal, Rgb{30, 176, 232}, static_cast<double>(x) / (W - 1));
      col = Mix(col, Rgb{255, 255, 255}, 0.12 * (1 - Smooth(0, H * 0.5, y)));
      c.Set(x, y, col, alpha);
    }
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lumora-updater-artwork <folder>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  const struct {
    const char* name;
    Canvas (*draw)();
  } pictures[] = {{"bg_installing@2x.png", Background},
                  {"bar_installing@2x.png", Bar},
                  {"btn_dialog_primary@2x.png", Button}};
  for (const auto& p : pictures) {
    const std::string path = (dir / p.name).string();
    if (!p.draw().Write(path)) {
      std::fprintf(stderr, "write %s failed\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
