/*
 * Writes log lines to a size-capped file from a thread of its own, so that a slow medium does not
 * hold up the threads that log. ProgramLogger::write sends a line to the terminal at once if it
 * belongs there, then stamps it and queues it for Writer::run, which writes the queue in order.
 * `lock` guards the queue and the thread's state, `fileLock` the file; run takes them one after
 * the other, never together. When no thread can be had, the logging thread writes the line itself.
 * The Writer is shared with its thread, so it can outlive the logger.
 */
#include "platform/ProgramLog.h"

#include "platform/StorageRoot.h"

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::platform
{
namespace
{
// Compared with the start of a line, byte for byte, so case and the trailing spaces count.
constexpr std::string_view terminalTags[] = {
    "[FrontEndHost] Front end at ",
    "[FrontEndHost] port ",
    "[FrontEndHost] cannot listen",
    "[FrontEndHost] No display",
    "[FrontEndHost] No web view",
    "AudioEngine: Opened ",
    "AudioEngine: No audio device opened",
    "Quorvelle is already running",
    "Quorvelle: ",
};

constexpr std::string_view markerWords[] = {
    "WARNING", "Warning", "ERROR", "Error", "error", "FATAL", "FAILED", "Failed", "failed", "FAILOVER",
};

bool isWordByte (char c)
{
    // Bytes of non-ASCII characters are no word bytes, so a marker next to one still stands alone.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool hasMarkerWord (std::string_view text)
{
    for (const auto word : markerWords)
        for (auto at = text.find (word); at != std::string_view::npos; at = text.find (word, at + 1))
        {
            const auto end = at + word.size();
            // A marker counts only as a whole word and not as a key with a value: "open failed: x"
            // matches, while "errors", "last_error" and "error=0" do not. A hit that fails this
            // does not end the search; a later one in the same line can still match.
            const bool alone = (at == 0 || ! isWordByte (text[at - 1])) && (end == text.size() || (! isWordByte (text[end]) && text[end] != '='));
            if (alone)
                return true;
        }
    return false;
}

bool writeAll (int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const auto n = ::write (fd, data, size);
        // A signal can interrupt the write before anything is taken, and a write may take only
        // part of the data; the loop goes on with what is left.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t) n;
    }
    return true;
}
} // namespace

bool isTerminalLogLine (const juce::String& line)
{
    const std::string_view text (line.toRawUTF8(), line.getNumBytesAsUTF8());
    // "AudioEngine: Opened MIDI ..." is a MIDI port, not the audio device.
    if (text.rfind ("AudioEngine: Opened MIDI", 0) == 0)
        return hasMarkerWord (text);
    // rfind from position 0 tests the start of the line alone and does not search the rest.
    for (const auto tag : terminalTags)
        if (text.rfind (tag, 0) == 0)
            return true;
    return hasMarkerWord (text);
}

bool verboseLogRequested (const juce::StringArray& arguments)
{
    if (arguments.contains ("--verbose"))
        return true;
    const char* value = std::getenv ("QUORVELLE_VERBOSE");
    // Unset, empty and "0" mean off; any other value turns it on, "false" too.
    return value != nullptr && *value != '\0' && std::strcmp (value, "0") != 0;
}

juce::File logFileOfStorageRoot()
{
    return getStorageRoot().getChildFile ("logs").getChildFile ("quorvelle.log");
}

//==============================================================================
struct ProgramLogger::Writer
{
    struct Entry
    {
        std::string stamped;          // the line for the file, its time in front
        std::string plain;            // the line as logged, for the terminal when the file fails
        bool terminalOnFailure = true; // false: the logging thread wrote it to the terminal already
        juce::int64 droppedBefore = 0; // lines dropped just before this one
    };

    Writer (const juce::File& logFile, juce::int64 cap, int fd)
        : path (logFile.getFullPathName().toStdString()),
          previousPath (logFile.getSiblingFile (logFile.getFileName() + ".1").getFullPathName().toStdString()),
          folder (logFile.getParentDirectory().getFullPathName().toStdString()), capBytes (cap), terminalFd (fd)
    {
    }

    ~Writer()
    {
        if (fileFd >= 0)
            ::close (fileFd);
    }

    // Starts the writer thread when none runs; false when the system gives none. Caller holds `lock`.
    bool ensureThread (const std::shared_ptr<Writer>& self)
    {
        if (threadRunning)
            return true;
        // Once the logger is ending no new thread starts, so its destructor has just the one to
        // deal with.
        if (ending)
            return false;
        // A refused thread is asked for again a second later, not at every line.
        const auto now = juce::Time::getMillisecondCounter();
        if (threadRefusedAtMs != 0 && now - threadRefusedAtMs < 1000)
            return false;
        try
        {
            if (thread.joinable())
                thread.join(); // one that ended (it never ends but at the logger's end)
            // The thread's own `self` keeps the Writer alive when the logger has let go of a
            // thread that is stuck in a write.
            thread = std::thread ([self] { self->run(); });
            threadRunning = true;
            threadRefusedAtMs = 0;
            return true;
        }
        catch (const std::system_error&)
        {
            // 0 stands for "never refused", so a counter that reads 0 is stored as 1.
            threadRefusedAtMs = juce::jmax (1u, now);
            return false;
        }
    }

    void run()
    {
        for (;;)
        {
            std::optional<Entry> entry;
            juce::int64 dropped = 0;
            {
                std::unique_lock guard (lock);
                // A count of dropped lines is work too: it has to be written even if no further
                // line follows it.
                while (queue.empty() && droppedPending == 0)
                {
                    // Looked at only when nothing is left to write, so an ending logger still gets
                    // its queued lines into the file.
                    if (ending)
                    {
                        threadRunning = false;
                        drained.notify_all();
                        return;
                    }
                    wake.wait (guard);
                }
                if (! queue.empty())
                {
                    entry = std::move (queue.front());
                    queue.pop_front();
                    queuedBytes -= entry->stamped.size();
                    dropped = entry->droppedBefore;
                }
                else
                {
                    // These lines were dropped after the last one that was queued, so no entry
                    // carries their count.
                    dropped = droppedPending;
                    droppedPending = 0;
                }
                // Set before `lock` is released: the entry has left the queue but is not in the
                // file yet, and idle() would otherwise let flush return too early.
                writing = true;
            }
            {
                // The write holds only `fileLock`, so other threads can go on queueing lines while
                // the medium is slow.
                const std::scoped_lock fileGuard (fileLock);
                if (dropped > 0)
                    writeDropNotice (dropped);
                if (entry.has_value())
                    writeLine (*entry);
            }
            const std::scoped_lock guard (lock);
            writing = false;
            // Wakes flush, which waits for idle(), and the destructor, which waits for the
            // thread's end.
            drained.notify_all();
        }
    }

    bool idle() const { return queue.empty() && droppedPending == 0 && ! writing; } // caller holds `lock`

    void writeDropNotice (juce::int64 dropped) // caller holds `fileLock`
    {
        const auto text = "[LOG] " + std::to_string (dropped) + " line(s) before this one were not written here: the log file's medium did not take them in time";
        writeLine ({ stampOf() + text + "\n", text + "\n", false, 0 });
    }

    // write calls this when the line is logged, so time spent in the queue does not shift the
    // stamp. Milliseconds are padded to three digits: 7 becomes ".007".
    static std::string stampOf()
    {
        const auto now = juce::Time::getCurrentTime();
        return (now.formatted ("%Y-%m-%d %H:%M:%S.") + juce::String (now.getMilliseconds()).paddedLeft ('0', 3) + " ").toStdString();
    }

    bool openFile() // caller holds `fileLock`
    {
        if (fileFd >= 0)
            return true;
        // A failed open is final for this Writer: later lines skip the file and go to the terminal
        // where their entry allows it.
        if (fileFailed)
            return false;
        makeFolders (folder);
        // Close-on-exec: the processes the program starts (the web view, xdg-open) must not hold it.
        fileFd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fileFd < 0)
        {
            fileFailed = true;
            return false;
        }
        struct stat info {};
        // The file is appended to, so what it already holds counts towards the cap.
        fileBytes = ::fstat (fileFd, &info) == 0 ? (juce::int64) info.st_size : 0;
        return true;
    }

    static void makeFolders (const std::string& path)
    {
        if (path.empty() || ::mkdir (path.c_str(), 0755) == 0 || errno == EEXIST)
            return;
        // ENOENT means a parent is missing. With only "/a" there, "/a/b/c" fails, the call for
        // "/a/b" makes that one, and then "c" is made. Other errors are left for the open to run
        // into.
        if (errno == ENOENT)
            if (const auto slash = path.find_last_of ('/'); slash != std::string::npos && slash > 0)
            {
                makeFolders (path.substr (0, slash));
                ::mkdir (path.c_str(), 0755);
            }
    }

    void writeLine (const Entry& entry) // caller holds `fileLock`
    {
        bool written = false;
        if (openFile())
        {
            // With a cap of 100 and 90 bytes in the file, a line of 20 starts a new file, while
            // one of 10 still fits. An empty file takes a line of any length, as a new file would
            // give it no more room.
            if (fileBytes > 0 && fileBytes + (juce::int64) entry.stamped.size() > capBytes)
            {
                // The current file becomes the previous one; a new one starts.
                ::close (fileFd);
                // Without this openFile would take the closed descriptor for an open file and
                // return at once.
                fileFd = -1;
                ::rename (path.c_str(), previousPath.c_str());
                openFile();
            }
            // Asked again because the reopening after the change of files may have failed.
            if (fileFd >= 0 && writeAll (fileFd, entry.stamped.data(), entry.stamped.size()))
            {
                fileBytes += (juce::int64) entry.stamped.size();
                written = true;
            }
        }
        // A line the file could not take still reaches the terminal.
        if (! written && entry.terminalOnFailure)
            writeAll (terminalFd, entry.plain.data(), entry.plain.size());
    }

    const std::string path, previousPath, folder;
    const juce::int64 capBytes;
    const int terminalFd;

    // Held only for short steps on the fields marked below, never across a file write, since each
    // logging thread takes it.
    std::mutex lock;
    std::condition_variable wake, drained;
    std::deque<Entry> queue;        // under lock
    // Sum of the `stamped` sizes in the queue; it must change with each push and pop, as write
    // measures it against queuedBytesCap.
    size_t queuedBytes = 0;         // under lock
    juce::int64 droppedPending = 0; // under lock: dropped since the last line taken in
    juce::int64 droppedTotal = 0;   // under lock
    bool writing = false, ending = false, threadRunning = false; // under lock
    juce::uint32 threadRefusedAtMs = 0;                          // under lock
    std::thread thread;                                          // under lock

    std::mutex fileLock; // the writer thread's, or a logging thread's when there is no writer
    int fileFd = -1;
    juce::int64 fileBytes = 0;
    bool fileFailed = false;
};

ProgramLogger::ProgramLogger (juce::File logFile, bool verboseTerminal, juce::int64 cap, int fd)
    : file (std::move (logFile)), verbose (verboseTerminal), terminalFd (fd), writer (std::make_shared<Writer> (file, cap, fd))
{
    // ensureThread needs the lock held. Its result can be ignored here, because write asks again
    // for each line.
    const std::scoped_lock guard (writer->lock);
    writer->ensureThread (writer);
}

ProgramLogger::~ProgramLogger()
{
    std::unique_lock guard (writer->lock);
    writer->ending = true;
    writer->wake.notify_all();
    if (! writer->threadRunning)
    {
        if (writer->thread.joinable())
            writer->thread.join();
        return;
    }
    // Waits at most endFlushMs for the thread to write out the queue and leave run.
    if (writer->drained.wait_for (guard, std::chrono::milliseconds (endFlushMs), [this] { return ! writer->threadRunning; }))
    {
        auto thread = std::move (writer->thread);
        guard.unlock();
        thread.join();
        return;
    }
    // Its medium holds the writer: it goes on alone, and ends once its write returns.
    writer->thread.detach();
}

void ProgramLogger::logMessage (const juce::String& message)
{
    // In verbose mode each line goes to the terminal; otherwise isTerminalLogLine picks them.
    write (message, verbose || isTerminalLogLine (message));
}

void ProgramLogger::logToFileOnly (const juce::String& message)
{
    write (message, verbose);
}

void ProgramLogger::write (const juce::String& message, bool toTerminal)
{
    std::string line (message.toRawUTF8(), message.getNumBytesAsUTF8());
    line.push_back ('\n');
    // The terminal is no medium: its lines go out from the thread that logs them, in their order.
    if (toTerminal)
        writeAll (terminalFd, line.data(), line.size());

    // The stamped text copies `line` here, before `line` is moved into `plain`. `plain` stays
    // empty when the terminal already has the line, so it cannot appear there twice.
    Writer::Entry entry { Writer::stampOf() + line, {}, ! toTerminal, 0 };
    if (! toTerminal)
        entry.plain = std::move (line);
    {
        std::unique_lock guard (writer->lock);
        if (writer->ensureThread (writer))
        {
            // An empty queue takes a line of any size; otherwise one longer than queuedBytesCap
            // could never be logged.
            const bool fits = writer->queue.empty()
                              || (writer->queue.size() < queuedLinesCap && writer->queuedBytes + entry.stamped.size() <= queuedBytesCap);
            if (! fits)
            {
                // No wake is needed: a line is dropped only while others are queued, so the writer
                // comes round again and finds the count.
                ++writer->droppedPending;
                ++writer->droppedTotal;
                return;
            }
            // The count travels with this line, so the notice stands in the file exactly where the
            // gap is.
            entry.droppedBefore = std::exchange (writer->droppedPending, 0);
            writer->queuedBytes += entry.stamped.size();
            writer->queue.push_back (std::move (entry));
            writer->wake.notify_one();
            return;
        }
    }
    // No writer thread to be had: this thread writes the line itself, after what was queued.
    flush (endFlushMs);
    const std::scoped_lock fileGuard (writer->fileLock);
    writer->writeLine (entry);
}

bool ProgramLogger::flush (int timeoutMs)
{
    std::unique_lock guard (writer->lock);
    // With no thread running nothing would signal `drained`, so this answers at once.
    if (! writer->threadRunning)
        return writer->queue.empty();
    // Lines that other threads log meanwhile are waited for too. A negative timeout counts as 0,
    // which just asks whether the writer is idle now.
    return writer->drained.wait_for (guard, std::chrono::milliseconds (std::max (0, timeoutMs)), [this] { return writer->idle(); });
}

juce::int64 ProgramLogger::droppedLines() const
{
    const std::scoped_lock guard (writer->lock);
    return writer->droppedTotal;
}

void flushProgramLog (int timeoutMs)
{
    // Does nothing when the current JUCE logger is another kind or none is set.
    if (auto* logger = dynamic_cast<ProgramLogger*> (juce::Logger::getCurrentLogger()))
        logger->flush (timeoutMs);
}

void writeToLogFileOnly (const juce::String& line)
{
    if (auto* logger = dynamic_cast<ProgramLogger*> (juce::Logger::getCurrentLogger()))
        logger->logToFileOnly (line);
    else
        juce::Logger::writeToLog (line);
}
} // namespace quorvelle::platform
