#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

namespace quorvelle::platform
{
// What the host hands back for one request to the resource-provider origin: the body and a
// MIME-type text. The MIME text may carry further header lines after a line feed; a host that
// writes real headers splits them there.
struct FrontEndResource
{
    std::vector<std::byte> data;
    juce::String mimeType;
};

// The place the web front end lives in. The program sees only this: it sets the resource provider,
// listens to "toNative" payloads and emits "fromNative" events, which are dropped while the front
// end is not visible. Every member is used on the message thread unless it says otherwise.
class FrontEndHost
{
public:
    using ResourceProvider = std::function<std::optional<FrontEndResource> (const juce::String& path)>;
    using ToNativeListener = std::function<void (const juce::var& payload)>;

    virtual ~FrontEndHost() = default;

    // The function that answers requests below the resource-provider root, and the one foreign
    // origin allowed to fetch from it.
    virtual void setResourceProvider (ResourceProvider provider, const juce::String& allowedOrigin) = 0;

    // The root of the resource provider, ending in "/" (used for navigation and for the page's
    // Content-Security-Policy).
    virtual juce::String getResourceProviderRoot() const = 0;

    // The listener of the "toNative" event; called on the message thread.
    virtual void setToNativeListener (ToNativeListener listener) = 0;

    // Sends one event to the front end; discarded (no queue, no retry) while it is not visible.
    virtual void emitEventIfVisible (const juce::Identifier& eventName, const juce::var& payload) = 0;

    virtual bool isFrontEndVisible() const = 0;

    // Loads the front end from `url`.
    virtual void goToURL (const juce::String& url) = 0;

    // Called on the message thread when a new page has connected: it numbers its messages from the
    // start again. Hosts with one lasting front end never call it.
    virtual void setNewPageListener (std::function<void()> listener) { juce::ignoreUnused (listener); }
};

// The origin of a root such as "https://juce.backend/" (scheme and authority, no trailing "/").
juce::String originOfUrl (const juce::String& url);

// Compact JSON text of a value: no spaces, non-ASCII written as UTF-8, doubles that hold whole
// numbers written without a fraction, NaN and infinities as null. Keys keep their order.
std::string toCompactJson (const juce::var& value);

// True when JSON text nests at most `maxDepth` arrays and objects deep, counting brackets outside
// strings. It looks only at ASCII bytes, so it reads UTF-8 as it is and does not check it.
bool jsonNestingWithin (const char* data, size_t size, int maxDepth);

// The most members one JSON object, and the most elements one JSON array, of a line from a front
// end may have. Far above any a front end sends (the largest list a request may carry is 100,000
// entries); a line past either is refused before it is parsed, because parsing it costs seconds
// (the parser finds each key among the object's earlier keys, so an object costs the square of its
// size; a million-entry beat map took about five seconds and 600 MB).
constexpr int maxJsonObjectMembers = 10'000;
constexpr int maxJsonArrayElements = 131'072;

// The largest member count of any object and element count of any array in JSON text, counted
// outside strings (colons of an object, commas of an array); stops once either passes its limit.
struct JsonContainerSizes
{
    int largestObject = 0, largestArray = 0;
};
JsonContainerSizes largestJsonContainers (const char* data, size_t size, int objectLimit, int arrayLimit);

// Parses one line of JSON text. Empty when it is not valid UTF-8, not valid JSON, nests deeper
// than `maxDepth` (the parser recurses per level, so an unbounded depth would exhaust the stack),
// or has an object of more than `maxMembers` members or an array of more than `maxElements`
// elements (both logged with "[BRIDGE-LIMIT]"). The hosts pass the front end's caps above.
std::optional<juce::var> parseJsonLine (const char* data, size_t size, int maxDepth = 512,
                                        int maxMembers = std::numeric_limits<int>::max(),
                                        int maxElements = std::numeric_limits<int>::max());

// The same without the log line, for text that is not a front end's: its caller says in its own
// terms what it refused (a device's message, a peer's frame, one of the program's own files).
std::optional<juce::var> parseBoundedJson (std::string_view text, int maxDepth, int maxMembers, int maxElements);

//==============================================================================
// The kind of an event that a newer event of the same kind makes stale (the transport's periodic
// PLAYBACK_UPDATE, metric snapshots, progress reports), or empty for an event that must reach the
// front end (answers, errors, state changes).
std::string supersededKind (const juce::Identifier& eventName, const juce::var& payload);

// The events a host has serialised and not yet written, bounded in bytes. A superseded event still
// queued is dropped when a newer one of its kind comes (which goes last); when the bytes would
// pass the cap, queued superseded events go first, then a new superseded event is
// dropped itself; only events that must arrive can fill the queue (`overflowed`). An event larger
// than the cap is taken while the queue is empty. Not thread-safe: the owner locks.
class OutgoingEvents
{
public:
    explicit OutgoingEvents (size_t capBytes) : cap (capBytes) {}

    enum class Push
    {
        queued,
        overflowed // the event must arrive and does not fit: the reader has stopped reading
    };
    Push push (std::string text, std::string kind);

    bool empty() const noexcept { return entries.empty(); }
    size_t bytes() const noexcept { return queuedBytes; }
    // The oldest event; the queue must not be empty.
    std::string pop();
    // Superseded events dropped since the start.
    juce::int64 dropped() const noexcept { return droppedCount; }

private:
    struct Entry
    {
        std::string text, kind;
    };
    void dropAt (std::deque<Entry>::iterator where);

    const size_t cap;
    std::deque<Entry> entries;
    size_t queuedBytes = 0;
    juce::int64 droppedCount = 0;
};

//==============================================================================
// An in-process host for tests: records every event it would send, lets the test deliver
// "toNative" payloads, and can be made invisible (it still records what it is handed then: the
// senders are the ones that hold events back from a hidden front end).
class RecordingFrontEndHost final : public FrontEndHost
{
public:
    struct Event
    {
        juce::String name;
        juce::var payload;
    };

    explicit RecordingFrontEndHost (juce::String root = "https://juce.backend/");

    void setResourceProvider (ResourceProvider provider, const juce::String& allowedOrigin) override;
    juce::String getResourceProviderRoot() const override { return root; }
    void setToNativeListener (ToNativeListener listener) override;
    void emitEventIfVisible (const juce::Identifier& eventName, const juce::var& payload) override;
    bool isFrontEndVisible() const override { return visible.load(); }
    void goToURL (const juce::String& url) override;

    void setVisible (bool shouldBeVisible) { visible = shouldBeVisible; }

    // Hands a payload to the listener, as the front end would.
    void deliverToNative (const juce::var& payload);
    // Asks the resource provider, as the front end would.
    std::optional<FrontEndResource> request (const juce::String& path) const;

    std::vector<Event> events() const;
    void clearEvents();
    juce::String getCurrentURL() const;
    juce::String getAllowedOrigin() const;

private:
    const juce::String root;
    std::atomic<bool> visible { true };
    ResourceProvider provider;
    ToNativeListener listener;
    mutable std::mutex lock;
    std::vector<Event> recorded;
    juce::String currentUrl, allowedOrigin;
};

//==============================================================================
// A host with no front end attached: nothing is ever visible, so every event is dropped, and no
// payload ever arrives. The window runs with it until a front end can reach the program.
class DetachedFrontEndHost final : public FrontEndHost
{
public:
    explicit DetachedFrontEndHost (juce::String root = "https://juce.backend/") : root (std::move (root)) {}

    void setResourceProvider (ResourceProvider, const juce::String&) override {}
    juce::String getResourceProviderRoot() const override { return root; }
    void setToNativeListener (ToNativeListener) override {}
    void emitEventIfVisible (const juce::Identifier&, const juce::var&) override {}
    bool isFrontEndVisible() const override { return false; }
    void goToURL (const juce::String&) override {}

private:
    const juce::String root;
};

//==============================================================================
// The stdio host behind `--bridge-stdio`. Each line on stdin is one "toNative" payload; each event
// is one compact JSON line on a private copy of the original stdout, while descriptor 1 itself is
// pointed at stderr, so nothing else ever reaches the event stream. Its front end always counts as
// visible. When stdin ends, `onEndOfInput` is posted to the message thread behind every line read.
//
// Events are written by a thread of their own ("StdioBridgeWriter") from a bounded queue
// (OutgoingEvents), so a reader that is slow or stops reading never holds up the thread that
// emits. Superseded events are dropped first and counted (logged at most once a second);
// when the queue is full of events that must arrive, the host logs it and ends the program through
// `onEndOfInput`, dropping what is queued.
class StdioFrontEndHost final : public FrontEndHost
{
public:
    // Moves the original stdout aside for events (once per process) and points descriptor 1 at
    // stderr. Returns the private descriptor, or -1 when it could not be duplicated.
    static int reserveStdoutForEvents();

    // The queue's cap: far above what a reader that keeps up ever has waiting.
    static constexpr size_t defaultQueueCapBytes = (size_t) 64 << 20;
    // At quit, how long the writer goes on trying to hand what is queued to a reader that takes
    // nothing before it gives up.
    static constexpr int flushStallLimitMs = 5000;

    // `inputFd` and `outputFd` default to stdin and the reserved stdout; tests pass pipes.
    StdioFrontEndHost (std::function<void()> onEndOfInput, int inputFd = -1, int outputFd = -1,
                       juce::String root = "https://juce.backend/", size_t queueCapBytes = defaultQueueCapBytes);
    ~StdioFrontEndHost() override;

    void setResourceProvider (ResourceProvider provider, const juce::String& allowedOrigin) override;
    juce::String getResourceProviderRoot() const override { return root; }
    void setToNativeListener (ToNativeListener listener) override;
    // Callable from any thread: each event is written whole, never interleaved with another.
    void emitEventIfVisible (const juce::Identifier& eventName, const juce::var& payload) override;
    bool isFrontEndVisible() const override { return true; }
    void goToURL (const juce::String& url) override;

    // Starts reading stdin (after the listener is set, so no early line is lost).
    void start();
    // Stops the reader, then the writer once it has written what is queued (or once the reader of
    // the events has taken nothing for the flush stall limit).
    void stop();

    // Superseded events dropped because the reader was behind.
    juce::int64 droppedEventCount() const;

private:
    class Reader;
    struct Shared;
    void runWriter();
    // Writes all of `text`; false when the reader has gone or took nothing within `stallLimitMs`
    // while the host stops.
    bool writeOut (const std::string& text);

    const juce::String root;
    std::shared_ptr<Shared> shared;
    std::unique_ptr<Reader> reader;
    int outFd = -1;

    mutable std::mutex queueLock;
    std::condition_variable queueChanged;
    OutgoingEvents queue;
    bool stopping = false, abandoned = false, endPosted = false;
    juce::int64 droppedLogged = 0;
    double droppedLoggedMs = -1.0e9;
    std::thread writer;
};
} // namespace quorvelle::platform
