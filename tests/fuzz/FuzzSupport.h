// What the fuzz targets share: a logger that swallows the program's log lines, the message loop
// the servers post their events to, and one loopback exchange with a listening server.
#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvelle::fuzz
{
// Installs a logger that drops every line, creates the message manager on this thread (the
// fuzzer's) and ignores SIGPIPE as the program does, once per process.
void quietProcess();

// Runs the posted closures for up to `ms` milliseconds (0: the next one queued, or a 1 ms wait).
void pumpMessages (int ms = 0);

// Connects to 127.0.0.1:`port`, sends `request`, closes the sending side and reads the answer
// until the server closes or `boundMs` pass. Empty when no connection could be made. With
// `pumping`, the posted closures run meanwhile (for a server that waits on the message thread).
// A blocking TCP connection to 127.0.0.1:`port` that resets at close (no local port left waiting);
// -1 when it cannot be made.
int connectLoopback (int port);

std::string exchange (int port, std::string_view request, int boundMs = 3000, bool pumping = false);

// A folder of this process's own for the files a target writes: in memory (/dev/shm) when there
// is one, since the program's checked writes sync every file.
juce::File scratchFolder (const juce::String& name);

// Makes `file` hold exactly these bytes (none included, where JUCE's own write removes the file).
bool writeFile (const juce::File& file, const uint8_t* data, size_t size);

// The value of the cookie `name` that the server's answer to `request` sets ("Set-Cookie: name=...;");
// ends the process when it sets none, since the target could then reach nothing behind it.
std::string cookieSetBy (int port, std::string_view request, std::string_view name);

// Replaces every `placeholder` in `text` with `value` (the fuzz inputs name a server's secret that
// way, so that a seed can get past the check that guards it).
std::string replaceAll (std::string text, std::string_view placeholder, std::string_view value);
} // namespace quorvelle::fuzz
