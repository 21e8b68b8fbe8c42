#pragma once

#include <cstdint>
#include <vector>

namespace quorvelle::platform::x11
{
// Requests to the window manager about one top-level X11 window of the program, in the terms of
// the Extended Window Manager Hints. The display is an Xlib `Display*` (passed untyped so that
// Xlib's macros stay out of every includer) that the caller holds the right to use on this
// thread; `window` is an X window id.

enum class MoveStart
{
    started,        // the request went to the window manager
    notSupported,   // the window manager does not list _NET_WM_MOVERESIZE in _NET_SUPPORTED
    noPointer,      // the pointer is on another screen than the window
};

// True when the window manager of the window's screen lists _NET_WM_MOVERESIZE in _NET_SUPPORTED.
bool managerOffersMove (void* display, unsigned long window);

// Hands the window to the window manager to move with the pointer, as a drag on its own title
// bar would: the pointer grab of this client is released first, then _NET_WM_MOVERESIZE (move,
// the pointer's position on the root window, button 1, from a normal application) goes to the
// root window, and the display is flushed so the request leaves now.
MoveStart beginMove (void* display, unsigned long window);

// One icon image: `argb` holds width * height pixels, rows top to bottom, not premultiplied.
struct IconImage
{
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;
};

// Sets _NET_WM_ICON of the window to these images (one property, each image as width, height,
// pixels) and flushes the display. False when there is no image or an image's pixels do not
// match its size.
bool setIcons (void* display, unsigned long window, const std::vector<IconImage>& icons);

// The images of the window's _NET_WM_ICON (empty when it has none or it is malformed).
std::vector<IconImage> readIcons (void* display, unsigned long window);
} // namespace quorvelle::platform::x11
