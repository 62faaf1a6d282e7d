// The Xlib functions the back end calls, from libX11 opened on first use.
#include <X11/Xlib.h>

#include "platform/lazylib/lazylib.h"

// Nothing here runs until one of these functions is called, so a process that makes no Xlib call
// never opens libX11. A missing library differs from a missing display: XOpenDisplay returns null
// when it cannot connect, but if libX11 itself cannot be opened, the call aborts inside Resolve
// and does not return.
#define X11_FORWARD(ret, name, params, args) \
  LUMORA_LAZYLIB_FORWARD("libX11.so.6", ret, name, params, args)

extern "C" {

// Each return type must be something that can stand directly before the function name. The handler
// setters therefore use the typedefs XErrorHandler and XIOErrorHandler, since a function pointer
// type written out in full would not fit the macro. Handlers and output pointers are passed on
// unchanged, so Xlib's own rules on lifetime and on freeing results with XFree still apply to
// callers.
X11_FORWARD(Display*, XOpenDisplay, (const char* name), (name))
X11_FORWARD(int, XCloseDisplay, (Display * d), (d))
X11_FORWARD(int, XFlush, (Display * d), (d))
X11_FORWARD(int, XSync, (Display * d, Bool discard), (d, discard))
X11_FORWARD(int, XFree, (void* data), (data))
X11_FORWARD(XErrorHandler, XSetErrorHandler, (XErrorHandler h), (h))
X11_FORWARD(XIOErrorHandler, XSetIOErrorHandler, (XIOErrorHandler h), (h))
X11_FORWARD(void, XSetIOErrorExitHandler, (Display * d, XIOErrorExitHandler h, void* data),
            (d, h, data))
X11_FORWARD(Status, XInternAtoms,
            (Display * d, char** names, int count, Bool only_if_exists, Atom* atoms),
            (d, names, count, only_if_exists, atoms))
X11_FORWARD(int, XChangeProperty,
            (Display * d, Window w, Atom property, Atom type, int format, int mode,
             const unsigned char* data, int n),
            (d, w, property, type, format, mode, data, n))
X11_FORWARD(int, XDeleteProperty, (Display * d, Window w, Atom property), (d, w, property))
X11_FORWARD(int, XGetWindowProperty,
            (Display * d, Window w, Atom property, long offset, long length, Bool del,
             Atom req_type, Atom* actual_type, int* actual_format, unsigned long* n,
             unsigned long* bytes_after, unsigned char** prop),
            (d, w, property, offset, length, del, req_type, actual_type, actual_format, n,
             bytes_after, prop))
X11_FORWARD(Status, XGetWindowAttributes, (Display * d, Window w, XWindowAttributes* attrs),
            (d, w, attrs))
X11_FORWARD(Status, XQueryTree,
            (Display * d, Window w, Window* root, Window* parent, Window** children,
             unsigned int* n),
            (d, w, root, parent, children, n))
X11_FORWARD(Bool, XTranslateCoordinates,
            (Display * d, Window src, Window dest, int x, int y, int* dest_x, int* dest_y,
             Window* child),
            (d, src, dest, x, y, dest_x, dest_y, child))
X11_FORWARD(Status, XSendEvent, (Display * d, Window w, Bool propagate, long mask, XEvent* event),
            (d, w, propagate, mask, event))
X11_FORWARD(int, XMapWindow, (Display * d, Window w), (d, w))
X11_FORWARD(int, XRaiseWindow, (Display * d, Window w), (d, w))
X11_FORWARD(Status, XIconifyWindow, (Display * d, Window w, int screen), (d, w, screen))

}  // extern "C"
