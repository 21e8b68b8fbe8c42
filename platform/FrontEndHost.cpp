/*
 * Carries messages between the native program and its front end as JSON, either recorded in memory
 * or exchanged one message per line over a pair of file descriptors. Incoming lines are gathered
 * by a reader thread, measured for nesting and container size before any tree is built, parsed
 * into a juce::var and posted to the listener. Outgoing events are turned into compact JSON by the
 * emitting thread and put in a byte-capped queue, which a writer thread drains. When the cap is
 * reached, events that a newer one replaces give way first, and one that must arrive but does not
 * fit ends the session. The stdio host starts writing on construction but reads only after
 * start(), so the listener can be set in between; stop() ends the reader before the writer.
 */
#include "platform/FrontEndHost.h"

#include "platform/ReaderThreads.h"
#include "platform/Utf8Text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quorvelle::platform
{
//==============================================================================
juce::String originOfUrl (const juce::String& url)
{
    // The result is the text before the path, with case and port left as written. Without a scheme
    // it is whatever precedes the first slash.
    const auto schemeEnd = url.indexOf ("://");
    if (schemeEnd < 0)
        return url.upToFirstOccurrenceOf ("/", false, false);

    const auto pathStart = url.indexOfChar (schemeEnd + 3, '/');
    return pathStart < 0 ? url : url.substring (0, pathStart);
}

namespace
{
// Works on UTF-8 bytes: those from 0x80 up are copied unchanged, and only quotes, backslashes and
// control bytes are escaped. The bytes are read as unsigned, since a signed char from 0x80 up
// would be negative and fall into the control branch.
void appendEscapedString (std::string& out, const juce::String& text)
{
    out.push_back ('"');
    const auto utf8 = text.toRawUTF8();
    for (auto p = reinterpret_cast<const unsigned char*> (utf8); *p != 0; ++p)
    {
        const auto c = *p;
        switch (c)
        {
            case '"':  out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20)
                {
                    static const char* hex = "0123456789abcdef";
                    out += "\\u00";
                    out.push_back (hex[c >> 4]);
                    out.push_back (hex[c & 15]);
                }
                else
                {
                    out.push_back ((char) c);
                }
        }
    }
    out.push_back ('"');
}

void appendDouble (std::string& out, double d)
{
    // JSON has no spelling for infinity or NaN, so a reader gets null in place of such a number.
    if (! std::isfinite (d))
    {
        out += "null";
        return;
    }

    // Whole numbers below 2^53 in magnitude are printed as integers, so 3.0 becomes "3" rather
    // than a form with an exponent or a fraction. The bound also keeps the cast within the range
    // of long long; negative zero comes out as "0".
    if (d == std::trunc (d) && std::abs (d) < 9007199254740992.0)
    {
        out += std::to_string ((long long) d);
        return;
    }

    char buffer[64];
    // to_chars gives the shortest text that reads back as the same double and ignores the locale,
    // so the decimal mark is a point everywhere. That text is far shorter than the buffer, so the
    // error code is not looked at.
    const auto result = std::to_chars (buffer, buffer + sizeof (buffer), d);
    out.append (buffer, result.ptr);
}

void appendValue (std::string& out, const juce::var& v, int depth)
{
    // Bounds the recursion: a container nested deeper, or one that contains itself, ends in null
    // instead of using up the stack. The output stays valid JSON, with the levels above it intact.
    if (depth > 1000)
    {
        out += "null";
        return;
    }

    if (v.isVoid() || v.isUndefined())
        out += "null";
    else if (v.isBool())
        out += ((bool) v ? "true" : "false");
    else if (v.isInt() || v.isInt64())
        out += std::to_string ((juce::int64) v);
    else if (v.isDouble())
        appendDouble (out, (double) v);
    else if (v.isString())
        appendEscapedString (out, v.toString());
    else if (auto* array = v.getArray())
    {
        out.push_back ('[');
        bool first = true;
        for (const auto& element : *array)
        {
            if (! first)
                out.push_back (',');
            first = false;
            appendValue (out, element, depth + 1);
        }
        out.push_back (']');
    }
    else if (auto* object = v.getDynamicObject())
    {
        out.push_back ('{');
        bool first = true;
        for (const auto& property : object->getProperties())
        {
            if (! first)
                out.push_back (',');
            first = false;
            appendEscapedString (out, property.name.toString());
            out.push_back (':');
            appendValue (out, property.value, depth + 1);
        }
        out.push_back ('}');
    }
    else if (auto* block = v.getBinaryData())
        appendEscapedString (out, block->toBase64Encoding());
    else
        out += "null"; // methods and foreign objects have no JSON form
}

// Recurses once per level without a limit of its own, so the text must have passed
// jsonNestingWithin before it was parsed.
juce::var toVar (const nlohmann::ordered_json& j)
{
    using value_t = nlohmann::ordered_json::value_t;
    switch (j.type())
    {
        case value_t::null: return {};
        case value_t::boolean: return j.get<bool>();
        case value_t::number_integer:
        {
            // The parser uses this type for negative numbers and the unsigned one for the rest.
            // Both branches give an int where the value fits and an int64 beyond that, so code
            // that asks a var for its type must accept either.
            const auto n = j.get<std::int64_t>();
            if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
                return (int) n;
            return (juce::int64) n;
        }
        case value_t::number_unsigned:
        {
            // Three steps by size: 7 becomes an int, 3000000000 an int64, and anything above the
            // int64 maximum a double, which keeps the magnitude but may lose the last digits.
            const auto n = j.get<std::uint64_t>();
            if (n <= (std::uint64_t) std::numeric_limits<int>::max())
                return (int) n;
            if (n <= (std::uint64_t) std::numeric_limits<juce::int64>::max())
                return (juce::int64) n;
            return (double) n;
        }
        case value_t::number_float: return j.get<double>();
        case value_t::string:
        {
            const auto& s = j.get_ref<const std::string&>();
            return fieldTextFromBytes (s);
        }
        case value_t::array:
        {
            juce::Array<juce::var> list;
            list.ensureStorageAllocated ((int) j.size());
            for (const auto& element : j)
                list.add (toVar (element));
            return list;
        }
        case value_t::object:
        {
            auto* object = new juce::DynamicObject();
            // The var takes a reference to the new object before the members are filled in, so the
            // object is freed even if converting one of them throws.
            juce::var result (object);
            for (const auto& [key, value] : j.items())
                object->setProperty (juce::Identifier (textFromBytes (key)), toVar (value));
            return result;
        }
        case value_t::binary:
        case value_t::discarded:
        default: return {};
    }
}
} // namespace

// Tells the structural scanners below which characters lie inside a string literal, so that
// brackets, colons and commas in text are never counted. The opening quote counts as outside: it
// starts a value, the closing one is still inside.
struct JsonStringSkipper
{
    bool inString = false, escaped = false;

    // Must be given every character in order, before the caller tests it for anything else, since
    // its answer depends on all that came before. In "a\"b" the backslash sets `escaped`, the next
    // quote merely clears it, and only the last quote ends the string. Bytes of multi-byte UTF-8
    // characters are all 0x80 or more and never look like a quote or a backslash.
    bool inside (char c)
    {
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            return true;
        }
        if (c == '"')
            inString = true;
        return false;
    }
};

// Stops early once the depth exceeds the limit.
bool jsonNestingWithin (const char* data, size_t size, int maxDepth)
{
    // Only depth is measured here: a bracket closed by a brace passes, and the strict parser turns
    // it down later. With a limit of 2, "[[1]]" is accepted and "[[[" is refused at its third
    // bracket.
    int depth = 0;
    JsonStringSkipper strings;
    for (size_t i = 0; i < size; ++i)
    {
        const char c = data[i];
        if (strings.inside (c))
            continue;
        if (c == '[' || c == '{')
        {
            if (++depth > maxDepth)
                return false;
        }
        else if (c == ']' || c == '}')
            --depth;
    }
    return true;
}

std::string toCompactJson (const juce::var& value)
{
    std::string out;
    // Depth starts at 0 for the outermost value. No spaces or line breaks are written between
    // tokens, and those inside strings are escaped, so the result is always a single line.
    appendValue (out, value, 0);
    return out;
}

JsonContainerSizes largestJsonContainers (const char* data, size_t size, int objectLimit, int arrayLimit)
{
    // One entry per open container: an object's members so far, or an array's commas so far and
    // whether it holds anything (an array of n > 0 elements has n - 1 commas).
    struct Open
    {
        bool object;
        int count;
        bool holdsSomething;
    };
    // A stack, because a comma or colon belongs to the innermost open container. For
    // [1,[2,3],{"a":1}] the outer array reaches two commas and counts 3, the inner one counts 2
    // and the object counts 1.
    std::vector<Open> open;
    JsonContainerSizes sizes;
    JsonStringSkipper strings;
    for (size_t i = 0; i < size; ++i)
    {
        const char c = data[i];
        if (strings.inside (c))
            continue;
        // Runs before the character is pushed as a container, so a nested "[" or "{" marks its
        // parent as holding something. A string does so by its opening quote, which the skipper
        // reports as outside. The closing bracket is excluded, or "[]" would count as one element.
        if (! open.empty() && ! open.back().object && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ']')
            open.back().holdsSomething = true;
        if (c == '{' || c == '[')
            open.push_back ({ c == '{', 0, false });
        else if ((c == '}' || c == ']') && ! open.empty())
        {
            // An array with a single element has no comma to count, so it is measured as it
            // closes: "[5]" gives 0 + 1 = 1, while "[]" leaves the result alone.
            if (! open.back().object && open.back().holdsSomething)
                sizes.largestArray = std::max (sizes.largestArray, open.back().count + 1);
            open.pop_back();
        }
        else if (c == ':' && ! open.empty() && open.back().object)
            sizes.largestObject = std::max (sizes.largestObject, ++open.back().count);
        else if (c == ',' && ! open.empty() && ! open.back().object)
            sizes.largestArray = std::max (sizes.largestArray, ++open.back().count + 1);

        // Checked after each character, so a text far over a limit costs no more scanning than one
        // just over it. The sizes returned are then those reached so far, enough to compare with
        // the limits but not the true maxima.
        if (sizes.largestObject > objectLimit || sizes.largestArray > arrayLimit)
            break;
    }
    return sizes;
}

namespace
{
// Strict parse: UTF-8 is checked inside strings, trailing text is an error, no comments; an
// object keeps its keys in the order of the text. The callers have bounded the depth.
std::optional<juce::var> parseStrictJson (const char* data, size_t size)
{
    // The last two arguments turn off exceptions and comments, so bad text comes back as a
    // discarded value and is reported as nullopt. A valid "null" differs from that: it gives an
    // optional that holds a void var.
    auto parsed = nlohmann::ordered_json::parse (data, data + size, nullptr, false, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return toVar (parsed);
}
} // namespace

std::optional<juce::var> parseJsonLine (const char* data, size_t size, int maxDepth, int maxMembers, int maxElements)
{
    // Depth is tested first and refused without a log entry; only the container limits below are
    // logged.
    if (! jsonNestingWithin (data, size, maxDepth))
        return std::nullopt;
    if (const auto sizes = largestJsonContainers (data, size, maxMembers, maxElements);
        sizes.largestObject > maxMembers || sizes.largestArray > maxElements)
    {
        // The scan stops at the first limit passed, so one kind at most is over. The log names the
        // limit and not the container's real size, which was never counted to its end.
        const bool object = sizes.largestObject > maxMembers;
        juce::Logger::writeToLog ("[BRIDGE-LIMIT] payload rechazado: JSON " + juce::String (object ? "object" : "array") + " len>"
                                  + juce::String (object ? maxMembers : maxElements) + " cap=" + juce::String (object ? maxMembers : maxElements));
        return std::nullopt;
    }
    return parseStrictJson (data, size);
}

std::optional<juce::var> parseBoundedJson (std::string_view text, int maxDepth, int maxMembers, int maxElements)
{
    // The same checks in the same order as parseJsonLine, but silent: the caller learns of a
    // refusal only from the nullopt.
    if (! jsonNestingWithin (text.data(), text.size(), maxDepth))
        return std::nullopt;
    if (const auto sizes = largestJsonContainers (text.data(), text.size(), maxMembers, maxElements);
        sizes.largestObject > maxMembers || sizes.largestArray > maxElements)
        return std::nullopt;
    return parseStrictJson (text.data(), text.size());
}

//==============================================================================
std::string supersededKind (const juce::Identifier& eventName, const juce::var& payload)
{
    // An empty result means the event must arrive. Any other result lets a later event with the
    // same text replace this one while it waits, so an action accepted here has to make sense to a
    // reader that missed the earlier ones.
    if (eventName.toString() != "fromNative" || ! payload.isObject())
        return {};
    const auto action = payload.getProperty ("action", {}).toString();
    // The whole action is the kind, so two different actions that both end in "_PROGRESS" do not
    // replace each other.
    if (action == "PLAYBACK_UPDATE" || action == "METRICS_NATIVE_SNAPSHOT" || action.endsWith ("_PROGRESS"))
        return action.toStdString();
    return {};
}

void OutgoingEvents::dropAt (std::deque<Entry>::iterator where)
{
    // The size has to be taken off while the entry still exists. The erase invalidates iterators
    // into the deque, so a caller that goes on walking must find its place again.
    queuedBytes -= where->text.size();
    entries.erase (where);
    ++droppedCount;
}

OutgoingEvents::Push OutgoingEvents::push (std::string text, std::string kind)
{
    if (! kind.empty())
    {
        // The newest of a kind is all a reader needs; it goes last, so that events keep the order
        // they were emitted in.
        if (const auto older = std::find_if (entries.begin(), entries.end(), [&kind] (const Entry& e) { return e.kind == kind; });
            older != entries.end())
            dropAt (older);
    }

    // Over the cap: superseded events go first, oldest first.
    for (auto it = entries.begin(); it != entries.end() && queuedBytes + text.size() > cap;)
    {
        // Entries without a kind are stepped over, never dropped. With a cap of 100, 80 bytes
        // waiting of which 30 have a kind, and 40 arriving, dropping the 30 leaves 50 and the new
        // text fits at 90.
        if (it->kind.empty())
            ++it;
        else
        {
            // The position is kept as an index because dropAt invalidates `it`; after the erase
            // the same index names the entry that followed.
            const auto index = it - entries.begin();
            dropAt (it);
            it = entries.begin() + index;
        }
    }

    // An empty queue takes a text of any size, so one event larger than the cap still goes out
    // instead of being refused for ever.
    if (! entries.empty() && queuedBytes + text.size() > cap)
    {
        // A replaceable event that does not fit is itself dropped and counted, yet reported as
        // queued, since losing it is no reason to end the session. Only an event that must arrive
        // gives `overflowed`, and it is not stored.
        if (! kind.empty())
        {
            ++droppedCount;
            return Push::queued;
        }
        return Push::overflowed;
    }

    queuedBytes += text.size();
    entries.push_back ({ std::move (text), std::move (kind) });
    return Push::queued;
}

std::string OutgoingEvents::pop()
{
    // The queue must not be empty. The text is moved out before its entry goes, and its length is
    // then read from the local copy to keep queuedBytes exact.
    auto text = std::move (entries.front().text);
    entries.pop_front();
    queuedBytes -= text.size();
    return text;
}

//==============================================================================
RecordingFrontEndHost::RecordingFrontEndHost (juce::String r) : root (std::move (r)) {}

void RecordingFrontEndHost::setResourceProvider (ResourceProvider p, const juce::String& origin)
{
    std::scoped_lock sl (lock);
    provider = std::move (p);
    allowedOrigin = origin;
}

void RecordingFrontEndHost::setToNativeListener (ToNativeListener l)
{
    std::scoped_lock sl (lock);
    listener = std::move (l);
}

// Records every event handed over, visible or not: the senders keep to the visibility rule, and a
// test of that rule must see an event that one of them let through.
void RecordingFrontEndHost::emitEventIfVisible (const juce::Identifier& eventName, const juce::var& payload)
{
    std::scoped_lock sl (lock);
    // Copying a var that holds an object shares that object, so a sender that changes its payload
    // afterwards changes what is recorded here too.
    recorded.push_back ({ eventName.toString(), payload });
}

void RecordingFrontEndHost::goToURL (const juce::String& url)
{
    std::scoped_lock sl (lock);
    currentUrl = url;
}

void RecordingFrontEndHost::deliverToNative (const juce::var& payload)
{
    // The listener is copied under the lock and called outside it, so it can emit events or
    // replace itself, both of which take the same lock. request() does likewise with the provider.
    ToNativeListener l;
    {
        std::scoped_lock sl (lock);
        l = listener;
    }
    if (l)
        l (payload);
}

std::optional<FrontEndResource> RecordingFrontEndHost::request (const juce::String& path) const
{
    ResourceProvider p;
    {
        std::scoped_lock sl (lock);
        p = provider;
    }
    if (! p)
        return std::nullopt;
    return p (path);
}

std::vector<RecordingFrontEndHost::Event> RecordingFrontEndHost::events() const
{
    std::scoped_lock sl (lock);
    return recorded;
}

void RecordingFrontEndHost::clearEvents()
{
    std::scoped_lock sl (lock);
    recorded.clear();
}

juce::String RecordingFrontEndHost::getCurrentURL() const
{
    std::scoped_lock sl (lock);
    return currentUrl;
}

juce::String RecordingFrontEndHost::getAllowedOrigin() const
{
    std::scoped_lock sl (lock);
    return allowedOrigin;
}

//==============================================================================
// State that posted closures may still reach after the host is gone: they hold it weakly.
struct StdioFrontEndHost::Shared
{
    // The host owns this through a shared_ptr, and what is posted carries a weak one, so a
    // callback still queued when the host is destroyed does not keep it alive.
    std::mutex lock;
    ToNativeListener listener;
    std::function<void()> onEndOfInput;
};

class StdioFrontEndHost::Reader final : public juce::Thread
{
public:
    Reader (int fd, std::weak_ptr<Shared> s) : juce::Thread ("StdioBridgeReader"), inputFd (fd), shared (std::move (s)) {}

    ~Reader() override
    {
        // The order matters: the exit flag is set before the pipe wakes the thread, so that it
        // sees the flag when it looks. The thread must have ended before this body returns,
        // because run() uses members that are destroyed right after it.
        signalThreadShouldExit();
        wakePipe.wake();
        stopThread (2000);
    }

    void run() override
    {
        std::string pending;
        std::vector<char> chunk (1 << 20);

        while (! threadShouldExit())
        {
            short revents = 0;
            const auto waited = wakePipe.waitForReadable (inputFd, revents);
            if (waited == WakePipe::Wait::interrupted)
                continue;
            // A failed wait is treated as the end of the input: what has been gathered is still
            // handled and the end is still reported.
            if (waited == WakePipe::Wait::failed)
                break;
            // A stop asked for by the host leaves at once. A partial line is discarded and no end
            // of input is posted.
            if (threadShouldExit() || waited == WakePipe::Wait::woken)
                return;
            if (revents == 0)
                continue;

            // The read itself tells data, end and error apart. An interrupted or not yet ready
            // read goes back to waiting, zero bytes mean the other side closed, and any other
            // error also counts as the end.
            const auto got = ::read (inputFd, chunk.data(), chunk.size());
            if (got < 0)
            {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                break;
            }
            if (got == 0)
                break;

            // `pending` holds no newline at this point, so only the new bytes are searched. If
            // "ab" waits and "c\nde\nf" arrives, the search starts at 2, "abc" and "de" are
            // handled, and one erase of 7 bytes leaves "f". Erasing once per read avoids moving
            // the remainder for every line.
            const auto scanFrom = pending.size();
            pending.append (chunk.data(), (size_t) got);

            size_t lineStart = 0;
            for (auto newline = pending.find ('\n', scanFrom); newline != std::string::npos;
                 newline = pending.find ('\n', newline + 1))
            {
                handleLine (pending.data() + lineStart, newline - lineStart);
                lineStart = newline + 1;
            }
            if (lineStart > 0)
                pending.erase (0, lineStart);
        }

        // A last line that was not ended by a newline still counts as a message.
        if (! pending.empty() && ! threadShouldExit())
            handleLine (pending.data(), pending.size());

        if (threadShouldExit())
            return;

        // End of input: queued behind every line already posted, so their answers go out first.
        postSharedCallback (shared, &Shared::onEndOfInput);
    }

private:
    void handleLine (const char* data, size_t size)
    {
        // Accepts lines that end in CR LF. A line left empty is not valid JSON, so it is logged
        // and skipped like any other bad one.
        if (size > 0 && data[size - 1] == '\r')
            --size;

        auto parsed = parseJsonLine (data, size, 512, maxJsonObjectMembers, maxJsonArrayElements);
        if (! parsed.has_value())
        {
            juce::Logger::writeToLog ("[STDIO-BRIDGE] line is not valid JSON, skipped (len=" + juce::String ((juce::int64) size) + ")");
            return;
        }

        postSharedCallback (shared, &Shared::listener, std::move (*parsed));
    }

    const int inputFd;
    std::weak_ptr<Shared> shared;
    WakePipe wakePipe;
};

int StdioFrontEndHost::reserveStdoutForEvents()
{
    // A static initialiser, so the descriptors are changed once per process and later calls get
    // the same number. On failure that number is -1, standard output stays as it was, and a host
    // relying on it emits nothing.
    static const int reserved = []
    {
        // The copy is numbered 3 or higher to stay clear of the standard streams, and is closed on
        // exec so that a program started from here does not hold the event stream open.
        const int copy = ::fcntl (STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (copy >= 0)
        {
            // Text already buffered is sent to the old target first. From the dup2 on, anything
            // printed to standard output goes to standard error and cannot land between two event
            // lines.
            std::fflush (stdout);
            ::dup2 (STDERR_FILENO, STDOUT_FILENO);
        }
        return copy;
    }();
    return reserved;
}

StdioFrontEndHost::StdioFrontEndHost (std::function<void()> onEndOfInput, int inputFd, int outputFd, juce::String r, size_t queueCapBytes)
    : root (std::move (r)), shared (std::make_shared<Shared>()), queue (queueCapBytes)
{
    // No lock is needed yet, as the reader and writer threads do not exist at this point. They are
    // created last because they use the members set above.
    shared->onEndOfInput = std::move (onEndOfInput);
    outFd = outputFd >= 0 ? outputFd : reserveStdoutForEvents();
    reader = std::make_unique<Reader> (inputFd >= 0 ? inputFd : STDIN_FILENO, shared);
    if (outFd >= 0)
        writer = std::thread ([this]
        {
            juce::Thread::setCurrentThreadName ("StdioBridgeWriter");
            runWriter();
        });
}

StdioFrontEndHost::~StdioFrontEndHost()
{
    stop();
}

void StdioFrontEndHost::start()
{
    // Does nothing when the reader is already running, or after stop() has destroyed it.
    if (reader != nullptr && ! reader->isThreadRunning())
        reader->startThread();
}

void StdioFrontEndHost::stop()
{
    // The reader goes first, so no further input is posted while the writer finishes. A second
    // call, such as the destructor's after an explicit stop, finds no reader and no joinable
    // thread and has no effect.
    reader.reset();
    {
        const std::scoped_lock sl (queueLock);
        // Set under the lock the writer waits with. Otherwise the flag could change between the
        // writer's test and its sleep, and the notification would be missed.
        stopping = true;
    }
    queueChanged.notify_all();
    if (writer.joinable())
        writer.join(); // bounded: the writer gives up after the flush stall limit
}

juce::int64 StdioFrontEndHost::droppedEventCount() const
{
    const std::scoped_lock sl (queueLock);
    return queue.dropped();
}

void StdioFrontEndHost::runWriter()
{
    for (;;)
    {
        std::string next;
        {
            std::unique_lock lock (queueLock);
            queueChanged.wait (lock, [this] { return stopping || ! queue.empty(); });
            // Drops are reported at most once a second, and the last ones when the writer ends.
            const auto now = juce::Time::getMillisecondCounterHiRes();
            // The log gives the drops since the last report and the total: with 5 already logged
            // and 12 dropped by now, it says 7 and 12.
            if (queue.dropped() > droppedLogged && (now - droppedLoggedMs >= 1000.0 || (queue.empty() && stopping)))
            {
                juce::Logger::writeToLog ("[STDIO-BRIDGE] reader behind: dropped " + juce::String (queue.dropped() - droppedLogged)
                                          + " superseded events (" + juce::String (queue.dropped()) + " in all)");
                droppedLogged = queue.dropped();
                droppedLoggedMs = now;
            }
            if (queue.empty())
                return; // stopping, and everything is out
            next = queue.pop();
        }

        // Written with the lock released, so emitting threads never wait for a slow reader; they
        // only add to the queue.
        if (! writeOut (next))
        {
            // Nobody takes the events any more: what is queued and what comes later is dropped.
            const std::scoped_lock sl (queueLock);
            // The thread does not end here. With the queue emptied and `abandoned` turning new
            // events away, it sleeps until stop() wakes it.
            abandoned = true;
            while (! queue.empty())
                queue.pop();
        }
    }
}

bool StdioFrontEndHost::writeOut (const std::string& text)
{
    // Pieces of at most PIPE_BUF bytes, each written only once poll says the descriptor takes
    // more, so the thread never sits in a write it cannot leave and sees the host stopping.
    constexpr size_t piece = 4096;
    const char* p = text.data();
    size_t left = text.size();
    auto lastProgress = std::chrono::steady_clock::now();
    while (left > 0)
    {
        pollfd polled { outFd, POLLOUT, 0 };
        // The 50 ms timeout sets how soon a stop is noticed while the descriptor takes nothing.
        const auto ready = ::poll (&polled, 1, 50);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0)
        {
            if ((polled.revents & (POLLERR | POLLNVAL)) != 0)
                return false;
            const auto n = ::write (outFd, p, std::min (left, piece));
            if (n < 0)
            {
                if (errno != EINTR && errno != EAGAIN)
                    return false;
            }
            else
            {
                // A write may take fewer bytes than offered, so the rest is offered again.
                // Skipping the stop check after progress lets a slow but living reader receive
                // everything even while the host is stopping.
                p += n;
                left -= (size_t) n;
                lastProgress = std::chrono::steady_clock::now();
                continue;
            }
        }

        bool stopNow = false;
        {
            const std::scoped_lock sl (queueLock);
            stopNow = stopping;
        }
        // Outside a stop there is no time limit, and the queue's cap deals with a reader that
        // hangs. The stall is counted from the last bytes taken, even if that was before the stop
        // began, so a reader long silent is given up on at the first check.
        if (stopNow && std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds (flushStallLimitMs))
        {
            juce::Logger::writeToLog ("[STDIO-BRIDGE] the events' reader took nothing for " + juce::String (flushStallLimitMs)
                                      + " ms while stopping: the rest is dropped");
            return false;
        }
    }
    return true;
}

void StdioFrontEndHost::setResourceProvider (ResourceProvider, const juce::String&)
{
    // Nothing fetches over stdio; the provider is reached only by a host that serves pages.
}

void StdioFrontEndHost::setToNativeListener (ToNativeListener l)
{
    std::scoped_lock sl (shared->lock);
    shared->listener = std::move (l);
}

void StdioFrontEndHost::goToURL (const juce::String& url)
{
    juce::Logger::writeToLog ("[STDIO-BRIDGE] front end would load " + url);
}

void StdioFrontEndHost::emitEventIfVisible (const juce::Identifier& eventName, const juce::var& payload)
{
    if (outFd < 0)
        return;

    // The event name travels implicitly: every line on this stream is a "fromNative" event, and
    // another name is written wrapped so a reader can still tell it apart.
    std::string line;
    if (eventName.toString() == "fromNative")
        line = toCompactJson (payload);
    else
    {
        auto* wrapper = new juce::DynamicObject();
        // The var owns the wrapper from here on and frees it when the block ends.
        juce::var wrapped (wrapper);
        wrapper->setProperty ("event", eventName.toString());
        wrapper->setProperty ("payload", payload);
        line = toCompactJson (wrapped);
    }
    // The newline is what ends a message for the reader. Newlines within the payload were escaped,
    // so this is the only one in the line.
    line.push_back ('\n');

    {
        const std::scoped_lock sl (queueLock);
        // The JSON was built before taking the lock, to hold it only briefly. The flags are read
        // under it, so nothing is added once the queue has been given up.
        if (abandoned || stopping)
            return;
        if (queue.push (std::move (line), supersededKind (eventName, payload)) == OutgoingEvents::Push::queued)
        {
            queueChanged.notify_one();
            return;
        }
        // The byte count is logged before the queue is cleared, since clearing brings it to zero.
        // From here on later events are turned away at the check above.
        abandoned = true;
        juce::Logger::writeToLog ("[STDIO-BRIDGE] the events' reader stopped reading: " + juce::String ((juce::int64) queue.bytes())
                                  + " bytes of events that must arrive are waiting; ending the program");
        while (! queue.empty())
            queue.pop();
        if (endPosted)
            return;
        endPosted = true;
    }
    // Posted after the lock is released, and through the same callback as the end of the input, so
    // the owner handles a reader that stopped reading like one that closed its side.
    postSharedCallback (std::weak_ptr<Shared> (shared), &Shared::onEndOfInput);
}
} // namespace quorvelle::platform
