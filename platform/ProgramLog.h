#pragma once

#include <juce_core/juce_core.h>

#include <mutex>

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
// terminal lines (every line when verbose) also go to standard error as they are. The file is
// bounded: a line that would take it past the cap first moves it to "<name>.1" (replacing the
// one before), so at most two caps of text are kept. A file that cannot be opened or written
// loses nothing on standard error. Any thread; each line is written whole with one call.
class ProgramLogger final : public juce::Logger
{
public:
    static constexpr juce::int64 defaultCapBytes = (juce::int64) 4 << 20;

    ProgramLogger (juce::File file, bool verbose, juce::int64 capBytes = defaultCapBytes, int terminalFd = 2);
    ~ProgramLogger() override;

    void logMessage (const juce::String& message) override;
    // The line to the file only (and to the terminal when verbose), whatever words it holds.
    void logToFileOnly (const juce::String& message);

    const juce::File& getFile() const { return file; }
    juce::File getPreviousFile() const { return file.getSiblingFile (file.getFileName() + ".1"); }

private:
    bool openFile(); // caller holds the lock
    void write (const juce::String& message, bool toTerminal);

    const juce::File file;
    const bool verbose;
    const juce::int64 capBytes;
    const int terminalFd;
    std::mutex lock;
    int fileFd = -1;
    juce::int64 fileBytes = 0;
    bool fileFailed = false;
};

// Logs a line that needs no one at the terminal (a warning about a state that is about to pass,
// such as a bank not loaded yet): through the program's logger it reaches the log file only (the
// terminal too when verbose); under any other logger it is an ordinary line.
void writeToLogFileOnly (const juce::String& line);
} // namespace quorvelle::platform
