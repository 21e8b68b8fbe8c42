/*
 * Runs an X11 event loop on a thread of its own that holds the root window's redirect and records
 * what clients ask for. The constructor returns once that thread has taken the redirect or given
 * up. The display connection is touched by that thread alone, so a caller who wants _NET_SUPPORTED
 * changed leaves a request under `lock` and waits for the loop to count it as done. The loop
 * stores mapped windows and messages under the same lock and signals `changed`; the getters hand
 * out copies, and waitUntil sleeps on that signal.
 */
#include "TestWindowManager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <poll.h>

namespace quorvelle::test
{
namespace
{
// Set when the server refuses the redirect (another manager holds it). Any other error (a window
// gone before it was mapped) is ignored, as window managers do.
std::atomic<bool> redirectRefused { false };

int onXError (::Display*, XErrorEvent* error)
{
    // The server answers BadAccess when another client already selected SubstructureRedirectMask.
    // Returning at all matters: Xlib's default handler would end the process.
    if (error->error_code == BadAccess)
        redirectRefused = true;
    return 0;
}

void setSupported (::Display* display, ::Window root, bool advertiseMove)
{
    std::vector<Atom> atoms { XInternAtom (display, "_NET_SUPPORTED", False), XInternAtom (display, "_NET_SUPPORTING_WM_CHECK", False),
                              XInternAtom (display, "_NET_WM_ICON", False), XInternAtom (display, "_NET_WM_STATE", False) };
    if (advertiseMove)
        atoms.push_back (XInternAtom (display, "_NET_WM_MOVERESIZE", False));
    // Format 32 data is passed to Xlib as an array of longs, which Atom is, so the vector goes in
    // as it stands. Replacing the whole list is what withdraws the move atom.
    XChangeProperty (display, root, XInternAtom (display, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                     reinterpret_cast<const unsigned char*> (atoms.data()), (int) atoms.size());
    XSync (display, False);
}
} // namespace

TestWindowManager::TestWindowManager (bool advertiseMove)
{
    // Started in the body, not the initializer list: `thread` is the first member, and run() uses
    // the mutex, condition and flags declared after it.
    thread = std::thread ([this, advertiseMove] { run (advertiseMove); });
    std::unique_lock<std::mutex> guard (lock);
    changed.wait_for (guard, std::chrono::seconds (10), [this] { return started; });
}

TestWindowManager::~TestWindowManager()
{
    // No wake-up is needed, as the idle loop sleeps at most 20 ms before it looks at `stop` again.
    stop = true;
    thread.join();
}

void TestWindowManager::run (bool advertiseMove)
{
    auto finishStart = [this]
    {
        const std::lock_guard<std::mutex> guard (lock);
        started = true;
        changed.notify_all();
    };

    ::Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
    {
        finishStart();
        return;
    }
    XSetErrorHandler (onXError);
    const ::Window root = DefaultRootWindow (display);
    // The flag is shared by the whole process, so a refusal met by an earlier manager must be
    // cleared before asking.
    redirectRefused = false;
    XSelectInput (display, root, SubstructureRedirectMask | SubstructureNotifyMask);
    // Errors arrive asynchronously; without this round trip the flag would be read before the
    // server's refusal came.
    XSync (display, False);
    if (redirectRefused)
    {
        XCloseDisplay (display);
        finishStart();
        return;
    }

    // The check window EWMH clients look for, and the list of what this manager supports.
    const ::Window check = XCreateSimpleWindow (display, root, -10, -10, 1, 1, 0, 0, 0);
    XChangeProperty (display, root, XInternAtom (display, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW, 32, PropModeReplace,
                     reinterpret_cast<const unsigned char*> (&check), 1);
    // The check window names itself too, so that a client can tell a live manager from a property
    // left on the root.
    XChangeProperty (display, check, XInternAtom (display, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW, 32, PropModeReplace,
                     reinterpret_cast<const unsigned char*> (&check), 1);
    setSupported (display, root, advertiseMove);
    // Set before finishStart, so that isManaging() is right as soon as the constructor returns.
    managing = true;
    finishStart();

    while (! stop)
    {
        int request = 0;
        {
            const std::lock_guard<std::mutex> guard (lock);
            // Takes the request and leaves 0, so it is carried out once; the X calls then run
            // without the lock.
            std::swap (request, pendingAdvertise);
        }
        if (request != 0)
        {
            setSupported (display, root, request == 1);
            const std::lock_guard<std::mutex> guard (lock);
            ++supportedVersion;
            changed.notify_all();
        }

        // XNextEvent would block with no event queued and leave `stop` and pending requests
        // unseen. The socket is polled only when Xlib's own queue is empty, since events already
        // read no longer make it readable.
        if (XPending (display) == 0)
        {
            pollfd descriptor { ConnectionNumber (display), POLLIN, 0 };
            ::poll (&descriptor, 1, 20);
            continue;
        }

        XEvent event;
        XNextEvent (display, &event);
        switch (event.type)
        {
            case MapRequest:
            {
                XMapWindow (display, event.xmaprequest.window);
                // The server has handled the map before the window is recorded, so a test that
                // sees it listed can rely on that.
                XSync (display, False);
                const std::lock_guard<std::mutex> guard (lock);
                mapped.push_back (event.xmaprequest.window);
                changed.notify_all();
                break;
            }
            case ConfigureRequest:
            {
                const auto& request = event.xconfigurerequest;
                XWindowChanges changes {};
                changes.x = request.x;
                changes.y = request.y;
                changes.width = request.width;
                changes.height = request.height;
                changes.border_width = request.border_width;
                changes.sibling = request.above;
                changes.stack_mode = request.detail;
                // The mask picks the fields that count: with CWWidth | CWHeight (4 | 8 = 12) only
                // the size changes, and the copied position and stacking are ignored.
                XConfigureWindow (display, request.window, (unsigned int) request.value_mask, &changes);
                break;
            }
            case ClientMessage:
            {
                RootMessage message;
                message.window = event.xclient.window;
                if (char* name = XGetAtomName (display, event.xclient.message_type))
                {
                    message.type = name;
                    XFree (name);
                }
                for (int i = 0; i < 5; ++i)
                    message.data[i] = event.xclient.data.l[i];
                if (message.type == "_NET_WM_MOVERESIZE")
                {
                    // The grab fails with AlreadyGrabbed while another client still holds the
                    // pointer, so false shows that the sender had not let go of it.
                    message.pointerTaken = XGrabPointer (display, root, False, ButtonReleaseMask | PointerMotionMask, GrabModeAsync, GrabModeAsync, None,
                                                         None, CurrentTime)
                                           == GrabSuccess;
                    if (message.pointerTaken)
                        XUngrabPointer (display, CurrentTime);
                    // Sends the release before the message is recorded, so a woken test finds the
                    // pointer free.
                    XSync (display, False);
                }
                const std::lock_guard<std::mutex> guard (lock);
                messages.push_back (message);
                changed.notify_all();
                break;
            }
            default:
                break;
        }
    }
    XDestroyWindow (display, check);
    XCloseDisplay (display);
}

void TestWindowManager::setAdvertiseMove (bool advertise)
{
    std::unique_lock<std::mutex> guard (lock);
    // Read under the lock that the wait then gives up, so the loop cannot count the change before
    // `before` is taken. Withdrawing stores 2, the loop writes the shorter list, and a count going
    // from 0 to 1 ends the wait.
    const int before = supportedVersion;
    pendingAdvertise = advertise ? 1 : 2;
    changed.wait_for (guard, std::chrono::seconds (10), [&] { return supportedVersion != before; });
}

std::vector<TestWindowManager::RootMessage> TestWindowManager::clientMessages() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return messages;
}

std::vector<TestWindowManager::RootMessage> TestWindowManager::clientMessagesOfType (const std::string& type) const
{
    std::vector<RootMessage> found;
    // Works on a copy and takes no lock here, because clientMessages() locks the non-recursive
    // mutex itself.
    for (const auto& message : clientMessages())
        if (message.type == type)
            found.push_back (message);
    return found;
}

std::vector<unsigned long> TestWindowManager::mappedWindows() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return mapped;
}

bool TestWindowManager::waitUntil (const std::function<bool()>& condition, int timeoutMs) const
{
    // The condition reads through the getters, which take the lock themselves: check between waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    for (;;)
    {
        if (condition())
            return true;
        std::unique_lock<std::mutex> guard (lock);
        // A change signalled between the check and this wait is missed, so each sleep is capped at
        // 50 ms. With a timeout of 120 and no signals the checks fall at about 0, 50, 100 and 120
        // ms, the last one deciding the result.
        if (changed.wait_until (guard, std::min (deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds (50))) == std::cv_status::timeout
            && std::chrono::steady_clock::now() >= deadline)
            return condition();
    }
}
} // namespace quorvelle::test
