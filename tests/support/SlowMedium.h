// A folder shown through a slow or waking medium of the test's own (the quorvelle-slow-medium FUSE
// filesystem, built beside the tests): mounted in a fresh folder of its own when made, unmounted
// (lazily when a read still holds it) and its filesystem ended when destroyed. A system that gives
// the test no FUSE (no /dev/fuse, no right to mount) says why not, for the test's skip.
//
// What the medium does is set when it is made (Options) or asked of it while mounted (`command`:
// "drop MS", "sleep", "wake", "release", "hold NAME MS FROM", "stall CALL NAME MS", "fail NAME FROM",
// "mend", "stop-writes", "take-writes", "end"; see tests/support/SlowMediumFs.cpp).
// Made before the program that reads it and so destroyed after it, a held read keeps the program
// from ending (a read of a mapped page waits on the medium unkillably): call `end` first there.
#pragma once

#include "tests/support/WaitUntil.h"

#include <juce_core/juce_core.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvelle::test
{
class SlowMedium
{
public:
    struct Options
    {
        int wakeMs = 0;                     // the first read waits this long (a disk spinning up)
        bool wakeLooks = false;             // and so does the first look at a file's metadata
        bool freshLooks = false;            // no look is answered from the system's cache
        juce::int64 bytesPerSecond = 0;     // 0: as fast as the folder's own disk
        juce::int64 dropAfterBytes = -1;    // a drop-out of dropMs once this much was delivered
        int dropMs = 0;
        juce::String holdName;              // a file whose reads are held...
        int holdMs = 0;                     // ...this long (-1: until "release")
        juce::int64 holdFrom = 0;           // ...from this byte on
        juce::String failName;              // a file whose reads answer EIO (until "mend")...
        juce::int64 failFrom = 0;           // ...from this byte on
        juce::int64 writeBytesPerSecond = 0; // 0: writes as fast as the folder's own disk
        int unlinkMs = 0;                   // a deletion is answered this long after the name goes
        // A call of one file that waits (a medium that wakes, or a share that hangs, at that call):
        // "getattr" (a look at its metadata), "open" or "read", of the file `name` ("*": every
        // file), `ms` from the first such call (-1: until "release"). A look held so holds the
        // other looks in its folder (the control file's too, at the root): keep such files in a
        // folder below the root.
        struct Stall
        {
            juce::String call, name;
            int ms = -1;
        };
        std::vector<Stall> stalls;
    };

    SlowMedium (const juce::File& shown, const Options& options)
    {
        const auto program = programPath();
        if (! program.existsAsFile())
        {
            why = "no " + program.getFullPathName().toStdString() + " (build quorvelle-slow-medium)";
            return;
        }
        if (::access ("/dev/fuse", R_OK | W_OK) != 0)
        {
            why = std::string ("/dev/fuse: ") + std::strerror (errno);
            return;
        }
        char pattern[] = "/tmp/quorvelle-medium.XXXXXX";
        if (::mkdtemp (pattern) == nullptr)
        {
            why = std::string ("mkdtemp: ") + std::strerror (errno);
            return;
        }
        base = pattern;
        mountPoint = base + "/mount";
        logPath = base + "/medium.log";
        ::mkdir (mountPoint.c_str(), 0755);

        std::vector<std::string> args { program.getFullPathName().toStdString(), shown.getFullPathName().toStdString(), mountPoint };
        const auto add = [&args] (const char* option, juce::int64 value)
        {
            args.push_back (option);
            args.push_back (std::to_string (value));
        };
        if (options.wakeMs > 0)
            add ("--wake-ms", options.wakeMs);
        if (options.wakeLooks)
            add ("--wake-looks", 1);
        if (options.freshLooks)
            add ("--fresh-looks", 1);
        if (options.bytesPerSecond > 0)
            add ("--rate", options.bytesPerSecond);
        if (options.dropAfterBytes >= 0)
        {
            add ("--drop-after", options.dropAfterBytes);
            add ("--drop-ms", options.dropMs);
        }
        if (options.writeBytesPerSecond > 0)
            add ("--write-rate", options.writeBytesPerSecond);
        if (options.unlinkMs > 0)
            add ("--unlink-ms", options.unlinkMs);
        if (options.failName.isNotEmpty())
        {
            args.push_back ("--fail");
            args.push_back (options.failName.toStdString() + ":" + std::to_string (options.failFrom));
        }
        for (const auto& stall : options.stalls)
        {
            args.push_back ("--stall");
            args.push_back ((stall.call + ":" + stall.name + ":" + juce::String (stall.ms)).toStdString());
        }
        if (options.holdName.isNotEmpty())
        {
            args.push_back ("--hold");
            args.push_back (options.holdName.toStdString() + ":" + std::to_string (options.holdMs) + ":" + std::to_string (options.holdFrom));
        }

        const auto before = deviceOf (base);
        child = ::fork();
        if (child == 0)
        {
            const int log = ::open (logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (log >= 0)
            {
                ::dup2 (log, 1);
                ::dup2 (log, 2);
            }
            std::vector<char*> raw;
            for (auto& a : args)
                raw.push_back (a.data());
            raw.push_back (nullptr);
            ::execv (raw[0], raw.data());
            ::_exit (127);
        }
        if (child < 0)
        {
            why = std::string ("fork: ") + std::strerror (errno);
            return;
        }
        const bool up = waitUntil ([&] { return deviceOf (mountPoint) != before || exited(); }, 20000, 10);
        if (! up || exited())
        {
            why = "the filesystem did not mount: " + log();
            return;
        }
        mountedOk = true;
    }

    ~SlowMedium()
    {
        if (! base.empty() && mountedOk)
        {
            // Every read under way is answered, so that a reader held in one can end.
            command ("end");
            // A read still held keeps the mount busy: it is let go at once, and goes once nothing uses it.
            if (::umount2 (mountPoint.c_str(), 0) != 0)
                ::umount2 (mountPoint.c_str(), MNT_DETACH);
        }
        if (child > 0 && ! exited())
        {
            ::kill (child, SIGTERM);
            if (! waitUntil ([this] { return exited(); }, 5000, 10))
            {
                ::kill (child, SIGKILL);
                waitUntil ([this] { return exited(); }, 5000, 10);
            }
        }
        if (! base.empty())
        {
            ::rmdir (mountPoint.c_str());
            ::unlink (logPath.c_str());
            ::rmdir (base.c_str());
        }
    }

    SlowMedium (const SlowMedium&) = delete;
    SlowMedium& operator= (const SlowMedium&) = delete;

    bool mounted() const { return mountedOk; }
    const std::string& whyNot() const { return why; }
    // The shown folder through the medium.
    juce::File folder() const { return juce::File (mountPoint); }
    juce::File operator/ (const juce::String& relative) const { return folder().getChildFile (relative); }

    // One command to the medium while it is mounted; false when it was refused.
    bool command (const std::string& text) const
    {
        const int fd = ::open ((mountPoint + "/.slow-medium").c_str(), O_WRONLY);
        if (fd < 0)
            return false;
        const bool ok = ::write (fd, text.data(), text.size()) == (ssize_t) text.size();
        ::close (fd);
        return ok;
    }
    // Every read is answered at once from now on: a program held in one can end.
    void end() const { command ("end"); }
    // Bytes the medium has delivered so far (-1 when it cannot be asked).
    juce::int64 bytesDelivered() const { return statusNumber ("bytes"); }
    // Reads waiting on the medium now.
    juce::int64 readsWaiting() const { return statusNumber ("waiting"); }
    // Bytes the medium has taken in writes so far, and writes (flushes included) waiting on it now.
    juce::int64 bytesWritten() const { return statusNumber ("written"); }
    juce::int64 writesWaiting() const { return statusNumber ("writes-waiting"); }
    // Calls waiting in a stall now.
    juce::int64 callsStalled() const { return statusNumber ("stalled"); }
    // What the filesystem wrote (its errors, its drop-outs).
    std::string log() const
    {
        std::ifstream in (logPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static juce::File programPath()
    {
        const char* build = std::getenv ("QUORVELLE_BUILD_DIR");
        return juce::File (build != nullptr ? juce::String (build) : juce::File::getCurrentWorkingDirectory().getFullPathName())
            .getChildFile ("tests/bin/quorvelle-slow-medium");
    }

private:
    static dev_t deviceOf (const std::string& path)
    {
        struct stat st {};
        return ::stat (path.c_str(), &st) == 0 ? st.st_dev : (dev_t) 0;
    }
    bool exited()
    {
        if (child <= 0 || ended)
            return true;
        int status = 0;
        if (::waitpid (child, &status, WNOHANG) == child)
            ended = true;
        return ended;
    }
    juce::int64 statusNumber (const std::string& name) const
    {
        std::ifstream in (mountPoint + "/.slow-medium");
        std::string word;
        juce::int64 value = -1;
        while (in >> word)
            if (word == name && (in >> value))
                return value;
        return -1;
    }

    std::string why, base, mountPoint, logPath;
    pid_t child = -1;
    bool ended = false;
    bool mountedOk = false;
};

// Ends the medium's reads as it goes: made after the program that reads the medium, it goes before
// the program does, so that a program held in a read can end.
struct EndMediumReadsFirst
{
    const SlowMedium& medium;
    ~EndMediumReadsFirst()
    {
        if (medium.mounted())
            medium.end();
    }
};
} // namespace quorvelle::test
