// Test helper for the updater program under Xvfb (test-only).
//
//   lumora-updater-x11-probe size <title>        prints "<w>x<h>" of the window
//   lumora-updater-x11-probe geometry <title>    prints "<w>x<h>+<x>+<y>", x and y on the root
//   lumora-updater-x11-probe frame <title>       the same of the root's child holding it (the
//                                                window manager's frame, or the window itself)
//   lumora-updater-x11-probe press <title> <x> <y>  presses and releases button 1 at (x, y)
//                                                of the window
//   lumora-updater-x11-probe ink <font> <spacing> <text>  prints "<left> <right>", the ink
//                                                extent of the text laid out by Pango
//   lumora-updater-x11-probe close <title>       sends the window manager's close request
//   lumora-updater-x11-probe screenshot <file>   writes the screen as PNG
//
// A window that is not there (yet) is exit status 2, so callers retry.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

// The mapped window named `title` (the toolkit also names hidden helper
// windows after the program).
Window Find(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    const bool match = title == name;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && found == 0; ++i) found = Find(d, kids[i], title);
  if (kids) XFree(kids);
  return found;
}

// The ink extent (left, right) of a layout of `text` in `font` with
// `spacing` points between letters, drawn white on black on an image
// surface with the display's font options (full hinting, greyscale).
std::pair<int, int> InkOf(const std::string& text, const char* font, double spacing) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 600, 100);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* fd = pango_font_description_from_string(font);
  pango_layout_set_font_description(layout, fd);
  pango_font_description_free(fd);
  pango_layout_set_text(layout, text.c_str(), -1);
  if (spacing != 0) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(int(spacing * PANGO_SCALE)));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_move_to(cr, 10, 10);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  int left = 1 << 30, right = -1;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 600; ++x) {
      if (data[y * stride + x * 4 + 1] > 128) left = std::min(left, x), right = std::max(right, x);
    }
  }
  cairo_surface_destroy(surface);
  return {left, right};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s size|geometry|frame|close|screenshot|press <arg>\n", argv[0]);
    return 3;
  }
  const std::string cmd = argv[1];
  if (cmd == "ink" && argc == 5) {
    const auto [left, right] = InkOf(argv[4], argv[2], std::atof(argv[3]));
    std::printf("%d %d\n", left, right);
    return right >= 0 ? 0 : 1;
  }
  if (cmd == "screenshot") {
    gdk_init(&argc, &argv);
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
    if (pb == nullptr || !gdk_pixbuf_save(pb, argv[2], "png", nullptr, nullptr)) return 1;
    return 0;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  const Window w = Find(d, DefaultRootWindow(d), argv[2]);
  if (w == 0) {
    XCloseDisplay(d);
    return 2;
  }
  if (cmd == "size") {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    std::printf("%dx%d\n", a.width, a.height);
    XCloseDisplay(d);
    return 0;
  }
  if (cmd == "geometry" || cmd == "frame") {
    Window target = w;
    if (cmd == "frame") {
      for (;;) {
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, target, &root, &parent, &kids, &n)) break;
        if (kids) XFree(kids);
        if (parent == root || parent == 0) break;
        target = parent;
      }
    }
    XWindowAttributes a;
    XGetWindowAttributes(d, target, &a);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, target, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    std::printf("%dx%d+%d+%d\n", a.width, a.height, x, y);
    XCloseDisplay(d);
    return 0;
  }
  if (cmd == "press" && argc == 5) {
    int wx = 0, wy = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), std::atoi(argv[3]), std::atoi(argv[4]), &wx,
                          &wy, &child);
    XTestFakeMotionEvent(d, -1, wx, wy, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
  }
  if (cmd == "close") {
    XEvent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
    return 0;
  }
  return 3;
}
