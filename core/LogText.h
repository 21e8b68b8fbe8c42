#pragma once

// The words the log lines use for a flag. Each line keeps the spelling it has always had, so tools
// that read the logs keep matching; these four are the only spellings in use.
namespace quorvelle::logText
{
inline const char* yn (bool value) noexcept { return value ? "y" : "n"; }
inline const char* YN (bool value) noexcept { return value ? "Y" : "N"; }
inline const char* yesNo (bool value) noexcept { return value ? "YES" : "NO"; }
inline const char* trueFalse (bool value) noexcept { return value ? "true" : "false"; }
} // namespace quorvelle::logText
