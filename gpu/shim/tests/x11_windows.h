// Test helper: the top-level windows of the X server the test runs under, closing one, and resizing
// the one a process made.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) would break headers included after it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace shim_test {

struct TopWindow {
    std::string title; // _NET_WM_NAME (UTF-8)
    int x = 0, y = 0;  // on the root window
    int width = 0, height = 0;
};

// Calls `visit(window, title)` for each top-level window of the display that has a title
// (_NET_WM_NAME, UTF-8), until it returns false.
template <typename Visit>
void ForEachTitledWindow(Display* display, Visit&& visit) {
    const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
        return;
    }
    for (unsigned i = 0; i < count; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format,
                               &items, &after, &data) != Success ||
            data == nullptr) {
            continue;
        }
        const std::string title(reinterpret_cast<const char*>(data), items);
        XFree(data);
        if (!visit(children[i], title)) {
            break;
        }
    }
    XFree(children);
}

inline std::vector<TopWindow> TopWindows() {
    std::vector<TopWindow> windows;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return windows;
    }
    const Window root = DefaultRootWindow(display);
    ForEachTitledWindow(display, [&](Window window, const std::string& title) {
        TopWindow top;
        top.title = title;
        XWindowAttributes attributes{};
        Window child = 0;
        if (XGetWindowAttributes(display, window, &attributes)) {
            XTranslateCoordinates(display, window, root, 0, 0, &top.x, &top.y, &child);
            top.width = attributes.width;
            top.height = attributes.height;
        }
        windows.push_back(top);
        return true;
    });
    XCloseDisplay(display);
    return windows;
}

// Asks the top-level window titled `title` to close, as its close button does (the window
// manager's WM_DELETE_WINDOW message). False when there is no such window.
inline bool CloseWindow(const std::string& title) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    bool sent = false;
    ForEachTitledWindow(display, [&](Window window, const std::string& name) {
        if (name != title) {
            return true;
        }
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
        return false;
    });
    XSync(display, False);
    XCloseDisplay(display);
    return sent;
}

// Resizes the top-level window that process `pid` made (its _NET_WM_PID) to `width` x `height`,
// as a player dragging its corner does. False when the process has no such window.
inline bool ResizeWindowOf(pid_t pid, int width, int height) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    bool resized = false;
    ForEachTitledWindow(display, [&](Window window, const std::string&) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) != Success ||
            data == nullptr) {
            return true;
        }
        const bool own = items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
        XFree(data);
        if (own) {
            XResizeWindow(display, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
            resized = true;
        }
        return !own;
    });
    XSync(display, False);
    XCloseDisplay(display);
    return resized;
}

} // namespace shim_test
