#include "platform/ProgramLog.h"

#include "platform/StorageRoot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::platform
{
namespace
{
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
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool hasMarkerWord (std::string_view text)
{
    for (const auto word : markerWords)
        for (auto at = text.find (word); at != std::string_view::npos; at = text.find (word, at + 1))
        {
            const auto end = at + word.size();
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
    return value != nullptr && *value != '\0' && std::strcmp (value, "0") != 0;
}

juce::File logFileOfStorageRoot()
{
    return getStorageRoot().getChildFile ("logs").getChildFile ("quorvelle.log");
}

//==============================================================================
ProgramLogger::ProgramLogger (juce::File logFile, bool verboseTerminal, juce::int64 cap, int fd)
    : file (std::move (logFile)), verbose (verboseTerminal), capBytes (cap), terminalFd (fd)
{
}

ProgramLogger::~ProgramLogger()
{
    if (fileFd >= 0)
        ::close (fileFd);
}

bool ProgramLogger::openFile()
{
    if (fileFd >= 0)
        return true;
    if (fileFailed)
        return false;
    file.getParentDirectory().createDirectory();
    // Close-on-exec: the processes the program starts (the web view, xdg-open) must not hold it.
    fileFd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fileFd < 0)
    {
        fileFailed = true;
        return false;
    }
    struct stat info {};
    fileBytes = ::fstat (fileFd, &info) == 0 ? (juce::int64) info.st_size : 0;
    return true;
}

void ProgramLogger::logMessage (const juce::String& message)
{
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

    const auto now = juce::Time::getCurrentTime();
    const auto stamp = now.formatted ("%Y-%m-%d %H:%M:%S.") + juce::String (now.getMilliseconds()).paddedLeft ('0', 3) + " ";
    const std::string stamped = stamp.toStdString() + line;

    const std::lock_guard<std::mutex> guard (lock);
    bool written = false;
    if (openFile())
    {
        if (fileBytes > 0 && fileBytes + (juce::int64) stamped.size() > capBytes)
        {
            // The current file becomes the previous one; a new one starts.
            ::close (fileFd);
            fileFd = -1;
            const auto previous = getPreviousFile();
            ::rename (file.getFullPathName().toRawUTF8(), previous.getFullPathName().toRawUTF8());
            openFile();
        }
        if (fileFd >= 0 && writeAll (fileFd, stamped.data(), stamped.size()))
        {
            fileBytes += (juce::int64) stamped.size();
            written = true;
        }
    }
    // A line the file could not take still reaches the terminal.
    if (toTerminal || ! written)
        writeAll (terminalFd, line.data(), line.size());
}

void writeToLogFileOnly (const juce::String& line)
{
    if (auto* logger = dynamic_cast<ProgramLogger*> (juce::Logger::getCurrentLogger()))
        logger->logToFileOnly (line);
    else
        juce::Logger::writeToLog (line);
}
} // namespace quorvelle::platform
