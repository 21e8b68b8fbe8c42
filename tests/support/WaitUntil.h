// A bounded wait for a condition, polled: the tests' way to wait for another thread or process
// without a fixed sleep. The bound only catches a hang.
#pragma once

#include <chrono>
#include <thread>

namespace quorvelle::test
{
template <typename Ok>
bool waitUntil (Ok&& ok, int timeoutMs = 20000, int pollMs = 2)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (std::chrono::steady_clock::now() < until)
    {
        if (ok())
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (pollMs));
    }
    return ok();
}
} // namespace quorvelle::test
