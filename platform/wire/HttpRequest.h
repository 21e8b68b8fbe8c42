#pragma once

#include "platform/wire/SocketIo.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvelle::platform::wire
{
// How long and how much a request head may take; each server keeps its own caps.
struct RequestReadLimits
{
    int passes = 10;         // waits for data, at most
    int passMs = 200;        // each wait; a pass counts this long whether or not it waited
    int chunkBytes = 2047;   // bytes taken per read
    size_t maxBytes = 8192;  // reading stops once the text is longer than this
};

// Where a server follows a head being read: each read takes `lock`, and the read that completes
// the head clears `waiting` before it lets go, so that a look at the connection under `lock`
// (`waiting` and the bytes unread) never finds a whole head neither in the socket nor marked read.
struct HeadWatch
{
    std::mutex* lock = nullptr;
    std::atomic<bool>* waiting = nullptr;
};

// Reads a request head: until CR LF CR LF arrives, the text grows past `maxBytes`, or the passes
// run out. Nothing when `shouldStop` said so or a read failed; the text (possibly empty, possibly
// cut) otherwise.
std::optional<std::string> readRequestHead (juce::StreamingSocket& socket, const RequestReadLimits& limits, const ShouldStop& shouldStop,
                                            const HeadWatch& watch = {});

// True when the bytes waiting unread in the socket already hold a whole request head (CR LF CR LF,
// or more than `maxBytes`), looked at without taking them. Never waits.
bool unreadHeadIsWhole (juce::StreamingSocket& socket, size_t maxBytes);

// One parsed request head. Byte strings; nothing is decoded.
struct HttpRequest
{
    std::string method;
    std::string target; // the second word of the request line
    std::string path;   // the target before its first "?"
    std::string query;  // the target after its first "?"
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers; // names as sent, values trimmed

    // The value of the last header of that name (ASCII case ignored).
    std::optional<std::string> header (std::string_view name) const;
    // True when the header's value is a comma-separated list holding `token` (ASCII case ignored).
    bool headerHasToken (std::string_view name, std::string_view token) const;
    // The value of cookie `name` in the Cookie header ("a=1; b=2"); the last one of that name.
    std::optional<std::string> cookie (std::string_view name) const;
};

// Request line and headers. The target is the text between the first and second space (all of
// the rest when there is no second one; empty when there is no space at all).
HttpRequest parseRequestHead (std::string_view text);

// The raw value of the last query parameter `name` (case-sensitive): the text after its first "=".
std::optional<std::string> queryParameter (std::string_view query, std::string_view name);

// %XX escapes to bytes, and "+" to a space when asked. A "%" not followed by two hex digits stays.
std::string urlDecode (std::string_view text, bool plusAsSpace);

// `text` without the blanks (spaces, tabs, line ends) around it.
std::string_view trimmed (std::string_view text);

bool equalsIgnoringAsciiCase (std::string_view a, std::string_view b);

// Compares two byte strings in a time that depends only on their lengths. Empty never matches.
bool constantTimeEquals (std::string_view presented, std::string_view expected);
} // namespace quorvelle::platform::wire
