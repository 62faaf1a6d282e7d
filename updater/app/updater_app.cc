// Lumora Updater: the program. GTK 3 on X11 with cairo, Pango and stb; the
// toolkit stays in this file. The window shows the view model
// (view_model.h): the background, the progress bar and the status line, or
// the failure panel with its two buttons. The run starts when the window is
// first shown; the process ends when the update completed, the exit button
// is pressed or the window is closed, always with status 0. A close request
// while the install runs is held until it (and a rollback) has finished.
// SIGTERM ends it at once (the next start finishes or undoes a replacement
// that it cut short, as after a kill).
//
// The pictures come from the bundle's "mac-updater_UpdaterApp.bundle",
// where the build puts the ones updater/tools/artwork_main.cc draws; a
// picture found under its "@2x" name measures half its pixels in points.
//
// The window has no title bar of the window manager's: the view covers the
// whole window, as under a hidden title and a transparent title bar. Its own
// window buttons (close, minimise, and zoom shown disabled, as the window
// does not resize) sit in the top left corner over the view, and dragging
// the background moves the window.
//
// On this display one point is one pixel. A 1-wide border lies on the
// shape's outermost ring of pixels, so that it shows its own colour there.
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/tasks/handover.h"
#include "updater/app/view_model.h"
#include "updater/core/arguments.h"
#include "updater/core/installer.h"
#include "updater/core/live_environment.h"
#include "updater/core/log.h"

namespace lumora::updater {
namespace {

namespace fs = std::filesystem;

constexpr double kDesignW = 574, kDesignH = 358;

// The failure panel and its shadow.
constexpr double kPanelW = 480, kPanelH = 230, kPanelRadius = 16;
constexpr double kShadowAlpha = 0.28, kShadowRadius = 18, kShadowDy = 8;
// The window buttons: circles of this diameter, their centres kButtonStep
// apart from kButtonX0, at kButtonY from the top.
constexpr double kButtonDiameter = 12, kButtonX0 = 14, kButtonStep = 20, kButtonY = 14;

// The main-thread hop: a GLib idle callback. GLib hands the callback to the
// main loop under locks of its own, so the hop hands it over where this code
// shows it (core/tasks/handover.h).
class GlibMain final : public MainThread {
 public:
  void Post(std::function<void()> fn) override {
    auto* boxed = new std::function<void()>(std::move(fn));
    core::tasks::HandOver(boxed);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
          core::tasks::TakeOver(p);
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed,
        [](gpointer p) {
          core::tasks::TakeOver(p);
          delete static_cast<std::function<void()>*>(p);
        });
  }
};

// A picture read with stb, as a cairo surface; `scale` is 2 for a picture
// found under its "@2x" name, whose size in points is half its pixels.
struct Picture {
  cairo_surface_t* surface = nullptr;
  int w = 0, h = 0;
  double scale = 1;
};

std::string ResourcesDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  // <bundle>/Contents/MacOS/<exe> → <bundle>/Contents/Resources
  return (exe.parent_path().parent_path() / "Resources").string();
}

std::optional<Picture> LoadPictureFile(const std::string& path) {
  int w = 0, h = 0, n = 0;
  unsigned char* rgba = stbi_load(path.c_str(), &w, &h, &n, 4);
  if (rgba == nullptr) return std::nullopt;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  unsigned char* dst = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned char* p = rgba + (y * w + x) * 4;
      const unsigned a = p[3];
      auto* q = reinterpret_cast<std::uint32_t*>(dst + y * stride) + x;
      *q = (a << 24) | ((p[0] * a / 255) << 16) | ((p[1] * a / 255) << 8) | (p[2] * a / 255);
    }
  }
  stbi_image_free(rgba);
  cairo_surface_mark_dirty(s);
  return Picture{s, w, h};
}

// One lookup of a picture name; a failed one logs its line.
std::optional<Picture> LoadImage(const std::string& name) {
  std::vector<std::string> candidates;
  const std::string res = ResourcesDir();
  if (!res.empty()) {
    const fs::path bundle = fs::path(res) / "mac-updater_UpdaterApp.bundle";
    std::error_code ec;
    if (fs::exists(bundle, ec)) candidates.push_back((bundle / (name + ".png")).string());
  }
  for (const std::string& c : candidates) {
    if (auto p = LoadPictureFile(c)) return p;
  }
  std::string list;
  for (const std::string& c : candidates) {
    std::error_code ec;
    if (!list.empty()) list += "; ";
    list += c + " exists=" + (fs::exists(c, ec) ? "true" : "false");
  }
  FileUpdaterLogger::Shared().Error("Failed to load updater artwork " + name +
                                    ". Candidates: " + list);
  return std::nullopt;
}

// "@2x" first, then the plain name.
std::optional<Picture> LoadArtwork(const std::string& name) {
  if (auto p = LoadImage(name + "@2x")) {
    p->scale = 2;
    return p;
  }
  return LoadImage(name);
}

std::pair<double, double> DesignWindowSize() {
  static const std::pair<double, double> size = [] {
    if (auto p = LoadArtwork("bg_installing")) {
      // The size the picture has in points, as the platform reports it.
      auto r = std::make_pair(p->w / p->scale, p->h / p->scale);
      cairo_surface_destroy(p->surface);
      return r;
    }
    return std::make_pair(kDesignW, kDesignH);
  }();
  return size;
}

void Rgb(cairo_t* cr, int r, int g, int b, double a = 1) {
  cairo_set_source_rgba(cr, r / 255.0, g / 255.0, b / 255.0, a);
}

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

void DrawPicture(cairo_t* cr, const Picture& p, double x, double y, double w, double h) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, w / p.w, h / p.h);
  cairo_set_source_surface(cr, p.surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
  cairo_paint(cr);
  cairo_restore(cr);
}

// Text centred in [x, x+w] with its top at y (or its bottom at y when
// `from_bottom`); returns its height.
double Text(cairo_t* cr, const std::string& text, const char* font, double x, double y, double w,
            bool from_bottom, bool wrap = false, int spacing_pt = 0, double letter_spacing = 0) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* fd = pango_font_description_from_string(font);
  pango_layout_set_font_description(layout, fd);
  pango_font_description_free(fd);
  pango_layout_set_text(layout, text.c_str(), -1);
  if (letter_spacing != 0) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(
        attrs, pango_attr_letter_spacing_new(static_cast<int>(letter_spacing * PANGO_SCALE)));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  if (wrap) {
    pango_layout_set_width(layout, static_cast<int>(w * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_spacing(layout, spacing_pt * PANGO_SCALE);
  }
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(layout, &tw, &th);
  const double tx = wrap ? x : x + (w - tw) / 2;
  cairo_move_to(cr, tx, from_bottom ? y - th : y);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  return th;
}

// The panel's shape blurred as a Gaussian of standard deviation
// kShadowRadius, as an alpha mask; `margin` is the room around the shape.
struct ShadowMask {
  cairo_surface_t* surface = nullptr;
  int margin = 0;
};

ShadowMask MakeShadowMask() {
  const double sigma = kShadowRadius;
  const int reach = static_cast<int>(std::ceil(3 * sigma));
  const int margin = reach + 2;
  const int w = static_cast<int>(kPanelW) + 2 * margin, h = static_cast<int>(kPanelH) + 2 * margin;
  // The shape, antialiased, as coverage in [0, 1].
  cairo_surface_t* shape = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  cairo_t* cr = cairo_create(shape);
  RoundedRect(cr, margin, margin, kPanelW, kPanelH, kPanelRadius);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(shape);
  const unsigned char* src = cairo_image_surface_get_data(shape);
  const int src_stride = cairo_image_surface_get_stride(shape);
  std::vector<float> a(static_cast<std::size_t>(w) * h), b(a.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) a[y * w + x] = src[y * src_stride + x] / 255.0f;
  }
  cairo_surface_destroy(shape);
  std::vector<float> kernel(2 * reach + 1);
  float sum = 0;
  for (int i = -reach; i <= reach; ++i) {
    sum += kernel[i + reach] = static_cast<float>(std::exp(-(i * i) / (2 * sigma * sigma)));
  }
  for (float& k : kernel) k /= sum;
  // Separable: across into b, then down into a.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float v = 0;
      for (int i = -reach; i <= reach; ++i) {
        const int sx = x + i;
        if (sx >= 0 && sx < w) v += kernel[i + reach] * a[y * w + sx];
      }
      b[y * w + x] = v;
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float v = 0;
      for (int i = -reach; i <= reach; ++i) {
        const int sy = y + i;
        if (sy >= 0 && sy < h) v += kernel[i + reach] * b[sy * w + x];
      }
      a[y * w + x] = v;
    }
  }
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  unsigned char* dst = cairo_image_surface_get_data(mask);
  const int dst_stride = cairo_image_surface_get_stride(mask);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      dst[y * dst_stride + x] =
          static_cast<unsigned char>(std::lround(std::clamp(a[y * w + x], 0.0f, 1.0f) * 255));
    }
  }
  cairo_surface_mark_dirty(mask);
  return ShadowMask{mask, margin};
}

// The window buttons' centres, left to right: close, minimise, zoom.
double WindowButtonX(int i) { return kButtonX0 + i * kButtonStep; }

void DrawWindowButtons(cairo_t* cr) {
  const int colours[3][4] = {{255, 95, 87, 255}, {254, 188, 46, 255}, {255, 255, 255, 51}};
  for (int i = 0; i < 3; ++i) {
    cairo_new_path(cr);
    cairo_arc(cr, WindowButtonX(i), kButtonY, kButtonDiameter / 2, 0, 2 * G_PI);
    Rgb(cr, colours[i][0], colours[i][1], colours[i][2], colours[i][3] / 255.0);
    cairo_fill(cr);
  }
}

// Which window button is at (x, y): 0 close, 1 minimise, 2 zoom; -1 none.
int WindowButtonAt(double x, double y) {
  for (int i = 0; i < 3; ++i) {
    const double dx = x - WindowButtonX(i), dy = y - kButtonY;
    if (dx * dx + dy * dy <= kButtonDiameter * kButtonDiameter / 4) return i;
  }
  return -1;
}

struct App {
  std::shared_ptr<UpdaterViewModel> vm;
  ShadowMask shadow;  // made on the failure panel's first showing
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  bool close_requested = false;
  bool quitting = false;
  // Button rectangles of the failure panel (x, y, w, h), set when drawn.
  double exit_btn[4] = {0, 0, 0, 0}, download_btn[4] = {0, 0, 0, 0};
};

void Quit(App* app) {
  if (app->quitting) return;
  app->quitting = true;
  gtk_main_quit();
}

gboolean Draw(GtkWidget*, cairo_t* cr, gpointer data) {
  App* app = static_cast<App*>(data);
  const UpdaterViewModel& vm = *app->vm;
  const auto [W, H] = DesignWindowSize();
  Rgb(cr, 24, 27, 34);
  cairo_paint(cr);
  if (auto bg = LoadArtwork("bg_installing")) {
    DrawPicture(cr, *bg, 0, 0, W, H);
    cairo_surface_destroy(bg->surface);
  }
  if (!vm.shows_failure_confirmation()) {
    const double bar_y = H - 92 - 6;
    Rgb(cr, 30, 34, 43);
    cairo_rectangle(cr, 0, bar_y, W, 6);
    cairo_fill(cr);
    const double fill = W * vm.progress_value() > 0 ? W * std::min(vm.progress_value(), 1.0) : 0;
    if (fill > 0) {
      if (auto bar = LoadArtwork("bar_installing")) {
        cairo_save(cr);
        cairo_rectangle(cr, 0, bar_y, fill, 6);
        cairo_clip(cr);
        DrawPicture(cr, *bar, 0, bar_y, W, 6);
        cairo_restore(cr);
        cairo_surface_destroy(bar->surface);
      } else {
        Rgb(cr, 40, 215, 202);
        cairo_rectangle(cr, 0, bar_y, fill, 6);
        cairo_fill(cr);
      }
    }
    Rgb(cr, 255, 255, 255);
    Text(cr, vm.status_text(), "Sans Semi-Bold 13.5", 0, H - 28, W, true, false, 0, 0.3);
    DrawWindowButtons(cr);
    return TRUE;
  }
  // The failure overlay.
  cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
  cairo_paint(cr);
  const double pw = kPanelW, ph = kPanelH, px = (W - pw) / 2, py = (H - ph) / 2;
  if (!app->shadow.surface) app->shadow = MakeShadowMask();
  cairo_set_source_rgba(cr, 0, 0, 0, kShadowAlpha);
  cairo_mask_surface(cr, app->shadow.surface, px - app->shadow.margin,
                     py + kShadowDy - app->shadow.margin);
  RoundedRect(cr, px, py, pw, ph, kPanelRadius);
  Rgb(cr, 42, 56, 68);
  cairo_fill(cr);
  RoundedRect(cr, px + 0.5, py + 0.5, pw - 1, ph - 1, kPanelRadius - 0.5);
  Rgb(cr, 71, 75, 89);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  Rgb(cr, 255, 255, 255);
  const double title_h = Text(cr, "更新失败", "Sans Semi-Bold 18", px, py + 30, pw, false);
  const std::string message = vm.failure_message().value_or("更新过程中发生了未知错误。");
  Text(cr, message, "Sans 10.5", px + 32, py + 30 + title_h + 42, pw - 64, false, true, 3);
  const double by = py + ph - 28 - 40, bx = px + (pw - 160 * 2 - 12) / 2;
  RoundedRect(cr, bx, by, 160, 40, 12);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.08);
  cairo_fill(cr);
  RoundedRect(cr, bx + 0.5, by + 0.5, 159, 39, 11.5);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.42);
  cairo_stroke(cr);
  const double dx = bx + 160 + 12;
  if (auto btn = LoadArtwork("btn_dialog_primary")) {
    DrawPicture(cr, *btn, dx, by, 160, 40);
    cairo_surface_destroy(btn->surface);
  } else {
    RoundedRect(cr, dx, by, 160, 40, 12);
    Rgb(cr, 22, 207, 196);
    cairo_fill(cr);
  }
  Rgb(cr, 255, 255, 255);
  Text(cr, "退出", "Sans Semi-Bold 10.5", bx, by + 11, 160, false);
  Text(cr, "前往官网下载", "Sans Semi-Bold 10.5", dx, by + 11, 160, false);
  const double e[4] = {bx, by, 160, 40}, d[4] = {dx, by, 160, 40};
  std::copy(e, e + 4, app->exit_btn);
  std::copy(d, d + 4, app->download_btn);
  DrawWindowButtons(cr);
  return TRUE;
}

bool Inside(const double r[4], double x, double y) {
  return x >= r[0] && x <= r[0] + r[2] && y >= r[1] && y <= r[1] + r[3];
}

gboolean CloseRequested(GtkWidget*, GdkEvent*, gpointer data);

gboolean Pressed(GtkWidget*, GdkEventButton* ev, gpointer data) {
  App* app = static_cast<App*>(data);
  if (ev->button != 1 || ev->type != GDK_BUTTON_PRESS) return FALSE;
  switch (WindowButtonAt(ev->x, ev->y)) {
    case 0:  // as the window manager's close request
      CloseRequested(app->window, nullptr, app);
      return TRUE;
    case 1: gtk_window_iconify(GTK_WINDOW(app->window)); return TRUE;
    case 2:  // disabled: the window does not resize
      return TRUE;
    default: break;
  }
  if (app->vm->shows_failure_confirmation()) {
    if (Inside(app->exit_btn, ev->x, ev->y)) {
      Quit(app);  // the exit button ends the run
      return TRUE;
    }
    if (Inside(app->download_btn, ev->x, ev->y)) {
      app->vm->OpenDownloadPage();
      return TRUE;
    }
  }
  // The background moves the window.
  gtk_window_begin_move_drag(GTK_WINDOW(app->window), static_cast<gint>(ev->button),
                             static_cast<gint>(ev->x_root), static_cast<gint>(ev->y_root),
                             ev->time);
  return TRUE;
}

gboolean CloseRequested(GtkWidget*, GdkEvent*, gpointer data) {
  App* app = static_cast<App*>(data);
  if (app->vm->InstallRunning()) {
    // Ending now could leave the client half replaced: wait for the install
    // (and a rollback) to finish, then end.
    FileUpdaterLogger::Shared().Info(
        "Close requested while the update runs; exiting once it has finished");
    app->close_requested = true;
    return TRUE;
  }
  Quit(app);
  return TRUE;
}

}  // namespace
}  // namespace lumora::updater

int main(int argc, char** argv) {
  using namespace lumora::updater;
  // SIGTERM ends the program at once, whatever its parent left it: a
  // SIGTERM ignored or blocked there stays so across exec, and the program
  // would not end on one. Before gtk_init, so that every thread has it.
  signal(SIGTERM, SIG_DFL);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &term, nullptr);
  std::vector<std::string> args(argv, argv + argc);
  gtk_init(&argc, &argv);

  FileUpdaterLogger& logger = FileUpdaterLogger::Shared();
  std::string line = "Lumora Updater launched with arguments:";
  for (const std::string& a : args) line += " " + a;
  logger.Info(line);

  std::shared_ptr<UpdaterLogging> log(std::shared_ptr<UpdaterLogging>(), &logger);
  static LiveUpdaterEnvironment environment(logger);
  lumora::Result<UpdaterArguments> parsed = UpdaterArguments::Parse(args);
  DMGInstaller::Config config;
  lumora::Error startup_error;
  if (parsed) {
    config.destination_path = parsed->destination_path;
    config.launch_updated_app = parsed->launch_updated_app;
  } else {
    logger.Error("Failed to parse updater arguments: " + parsed.error().message());
    config.destination_path = UpdaterInstallPaths::Standard().destination_path;
    config.launch_updated_app = true;
    startup_error = parsed.error();
  }
  auto installer = std::make_shared<DMGInstaller>(environment, logger, config);
  static GlibMain main_thread;
  UpdaterViewModel::Options options;
  options.installer = installer;
  options.logger = log;
  options.main = &main_thread;
  options.startup_error = startup_error;
  options.open_url = [](const std::string& url) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      FileUpdaterLogger::Shared().Error(std::string("Opening ") + url +
                                        " failed: " + (err ? err->message : "unknown error"));
      if (err) g_error_free(err);
    }
  };
  App app;
  app.vm = parsed ? UpdaterViewModel::New(*parsed, std::move(options))
                  : UpdaterViewModel::New("", std::nullopt, std::move(options));

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.window), "Lumora Updater");
  // No title bar of the manager's: the view extends under where it would be.
  gtk_window_set_decorated(GTK_WINDOW(app.window), FALSE);
  const auto [w, h] = DesignWindowSize();
  gtk_window_set_default_size(GTK_WINDOW(app.window), static_cast<int>(w), static_cast<int>(h));
  gtk_window_set_resizable(GTK_WINDOW(app.window), FALSE);
  gtk_window_set_position(GTK_WINDOW(app.window), GTK_WIN_POS_CENTER);
  app.area = gtk_drawing_area_new();
  gtk_widget_set_size_request(app.area, static_cast<int>(w), static_cast<int>(h));
  gtk_widget_add_events(app.area, GDK_BUTTON_PRESS_MASK);
  gtk_container_add(GTK_CONTAINER(app.window), app.area);
  g_signal_connect(app.area, "draw", G_CALLBACK(Draw), &app);
  g_signal_connect(app.area, "button-press-event", G_CALLBACK(Pressed), &app);
  g_signal_connect(app.window, "delete-event", G_CALLBACK(CloseRequested), &app);

  app.vm->Observe([&app] {
    gtk_widget_queue_draw(app.area);
    if (app.vm->should_terminate()) Quit(&app);
    if (app.close_requested && !app.vm->InstallRunning()) Quit(&app);
  });
  // The first showing starts the run.
  g_signal_connect(app.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) {
                     static_cast<App*>(d)->vm->Start();
                     return FALSE;
                   }),
                   &app);
  gtk_widget_show_all(app.window);
  gtk_window_present(GTK_WINDOW(app.window));
  gtk_main();
  return 0;
}
