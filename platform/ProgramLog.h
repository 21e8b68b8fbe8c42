#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace quorvelle::platform
{
// True for a log line that a user at the terminal needs: where the front end is (its address, a
// port that was taken, no port, no window or no web view to show it), which audio device opened
// or why none did, the single-instance outcome, and warnings and errors: a line with one of the words WARNING,
// Warning, ERROR, Error, error, FATAL, FAILED, Failed, failed or FAILOVER standing alone (a word
// joined to letters, digits or "_", such as TRACK_LOAD_ERROR, or followed by "=", such as
// "error=none", is a field of a debug line). Every other line narrates start-up or an action.
bool isTerminalLogLine (const juce::String& line);

// True when the command line has "--verbose" or QUORVELLE_VERBOSE is set to anything but "" or "0".
bool verboseLogRequested (const juce::StringArray& arguments);

// "logs/quorvelle.log" below the storage root (the folder the metrics log uses).
juce::File logFileOfStorageRoot();

// The program's logger. Every line goes to the log file with the local time in front; the
// terminal lines (every line when verbose) also go to standard error as they are, from the thread
// that logs them. The file is bounded: a line that would take it past the cap first moves it to
// "<name>.1" (replacing the one before), so at most two caps of text are kept. A file that cannot
// be opened or written loses nothing on standard error.
// The file is written by a writer thread of the logger's own, fed by a bounded queue, so that a
// medium that takes its time or stops answering (a disk spinning up, a share that hangs) holds no
// thread that logs: the lines reach the file in the order they were logged. While the queue is full
// the lines that do not fit are dropped and counted, and once the writer can write again a line
// says how many. Without a writer thread (the system refused one) the line is written by the
// thread that logs it.
// Threads: any; each line is written whole with one call.
class ProgramLogger final : public juce::Logger
{
public:
    static constexpr juce::int64 defaultCapBytes = (juce::int64) 4 << 20;
    // What the queue holds at most before lines are dropped.
    static constexpr size_t queuedLinesCap = 20000;
    static constexpr size_t queuedBytesCap = (size_t) 8 << 20;
    // How long the destructor waits for the queue to reach the file.
    static constexpr int endFlushMs = 1000;

    ProgramLogger (juce::File file, bool verbose, juce::int64 capBytes = defaultCapBytes, int terminalFd = 2);
    // Lets the writer write what is queued for up to endFlushMs; a writer still held by its medium
    // after that is left to itself (it ends once its write returns).
    ~ProgramLogger() override;

    void logMessage (const juce::String& message) override;
    // The line to the file only (and to the terminal when verbose), whatever words it holds.
    void logToFileOnly (const juce::String& message);

    // Waits up to `timeoutMs` until every line logged so far is written (or given up); false when
    // the writer has not got there by then (its medium has not taken them).
    bool flush (int timeoutMs);

    const juce::File& getFile() const { return file; }
    juce::File getPreviousFile() const { return file.getSiblingFile (file.getFileName() + ".1"); }

    // The lines dropped so far because the queue was full.
    juce::int64 droppedLines() const;

    struct Writer; // the queue and the file, shared with the writer thread

private:
    void write (const juce::String& message, bool toTerminal);

    const juce::File file;
    const bool verbose;
    const int terminalFd;
    std::shared_ptr<Writer> writer;
};

// Lets the program's logger write what is queued, for up to `timeoutMs` (the end of the program:
// lines that reached no file by then are lost). Does nothing under any other logger.
void flushProgramLog (int timeoutMs);

// Logs a line that needs no one at the terminal (a warning about a state that is about to pass,
// such as a bank not loaded yet): through the program's logger it reaches the log file only (the
// terminal too when verbose); under any other logger it is an ordinary line.
void writeToLogFileOnly (const juce::String& line);
} // namespace quorvelle::platform
