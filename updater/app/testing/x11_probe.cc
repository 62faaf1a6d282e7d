// Test helper for the updater program under Xvfb (test-only).
//
//   lumora-updater-x11-probe size <title>        prints "<w>x<h>" of the window
//   lumora-updater-x11-probe close <title>       sends the window manager's close request
//   lumora-updater-x11-probe screenshot <file>   writes the screen as PNG
//
// A window that is not there (yet) is exit status 2, so callers retry.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstring>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s size|close|screenshot <arg>\n", argv[0]);
    return 3;
  }
  const std::string cmd = argv[1];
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
