#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace quorvelle::window
{
// The main window's requests to the desktop that JUCE does not make itself, on the native window
// of the component's top-level window (X11, through platform/X11Window). Message thread.

// Hands the window to the window manager to move with the pointer, as a drag on its title bar
// would. Does nothing when the component is on no native window, when there is no X display, or
// when the window manager offers no such move; the log says why, once for each reason.
//
// While a button is held on the page, the pointer belongs to the web view's process (its X
// connection took the press), and only that connection can let it go for the window manager: with
// a view (`viewProcess`, its process id; 0 without one), the request is handed to that process,
// which makes it in the program's place. The process is asked only while it is still the program's
// child and catches `moveRequestSignal` (the signal's default action would end it); else the
// program makes the request itself.
void beginDrag (juce::Component& component, int viewProcess);

// The real-time signal that carries a move request to the view's process (with the window's id).
int moveRequestSignal();

// In the web view's process, before JUCE runs it: carry out the program's move requests there.
void serveMoveRequestsInViewProcess();

// The program's icon drawn at `size` x `size` pixels; an invalid image when it cannot be drawn.
juce::Image drawProgramIcon (int size);

// The sizes the window's icon is set in.
inline constexpr int iconSizes[] { 16, 24, 32, 48, 64, 128, 256 };

// Sets the program's icon on the window's native window in every size of `iconSizes`. Without a
// native window, an X display or a drawable icon the window keeps the desktop's default icon (the
// log says why). True when the icon was set.
bool setProgramIcons (juce::Component& topLevelWindow);
} // namespace quorvelle::window
