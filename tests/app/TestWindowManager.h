// A window manager of the test's own on the display of $DISPLAY (xvfb-run's): it takes the
// root window's SubstructureRedirectMask, maps and configures what it is asked to, advertises
// _NET_SUPPORTED and records every client message sent to the root window; for a move request it
// takes the pointer as a real manager would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvelle::test
{
class TestWindowManager
{
public:
    struct RootMessage
    {
        unsigned long window = 0;
        std::string type; // the atom's name
        long data[5] {};
        // For _NET_WM_MOVERESIZE: whether the manager could take the pointer for the move, as a
        // window manager does before it moves the window (it lets it go again at once).
        bool pointerTaken = false;
    };

    // `advertiseMove`: whether _NET_SUPPORTED lists _NET_WM_MOVERESIZE.
    explicit TestWindowManager (bool advertiseMove);
    ~TestWindowManager();

    // True once it holds the root window's redirect (false: another manager does, or no display).
    bool isManaging() const { return managing; }

    // Changes _NET_SUPPORTED; returns once the server has it.
    void setAdvertiseMove (bool advertise);

    std::vector<RootMessage> clientMessages() const;
    std::vector<RootMessage> clientMessagesOfType (const std::string& type) const;
    // Windows it mapped on request, in order.
    std::vector<unsigned long> mappedWindows() const;

    // Waits (bounded) until `condition` holds on what was recorded; re-checked on every change.
    bool waitUntil (const std::function<bool()>& condition, int timeoutMs) const;

private:
    void run (bool advertiseMove);

    std::thread thread;
    std::atomic<bool> stop { false }, managing { false };
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool started = false;
    std::vector<RootMessage> messages;
    std::vector<unsigned long> mapped;
    // A change of _NET_SUPPORTED the thread is asked to make: 0 none, 1 advertise, 2 withdraw;
    // `supportedVersion` counts the changes made.
    int pendingAdvertise = 0;
    int supportedVersion = 0;
};
} // namespace quorvelle::test
