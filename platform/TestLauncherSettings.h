// Settings that let a test of the whole program shorten a limit or slow a step it could not
// otherwise reach in a test's time. They are honoured only under the test launcher
// (scripts/test-launcher.sh exports QUORVELLE_IN_TEST_NS=1 around every test); a user's
// environment never changes the program through them.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace quorvelle::platform
{
// The number in the environment variable `name` under the test launcher; empty elsewhere, and when
// the variable is missing or is not wholly a finite number.
inline std::optional<double> testLauncherNumber (const char* name)
{
    const char* launcher = std::getenv ("QUORVELLE_IN_TEST_NS");
    if (launcher == nullptr || std::strcmp (launcher, "1") != 0)
        return std::nullopt;
    const char* text = std::getenv (name);
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod (text, &end);
    if (end == nullptr || *end != '\0' || ! std::isfinite (value))
        return std::nullopt;
    return value;
}
} // namespace quorvelle::platform
