#include "platform/UpdateSwap.h"
#include "platform/Utf8Text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quorvelle::platform
{
namespace
{
juce::String errnoText() { return textFromCString (std::strerror (errno)); }

bool renameFolder (const juce::File& from, const juce::File& to)
{
    return ::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0;
}

// 'Z' or 'X' in /proc/<pid>/stat: ended, whether or not its parent reaped it.
bool hasEnded (int pid)
{
    if (::kill (pid, 0) != 0 && errno == ESRCH)
        return true;
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    const auto close = stat.lastIndexOfChar (')');
    if (close < 0)
        return true;
    const auto state = stat.substring (close + 2, close + 3);
    return state == "Z" || state == "X";
}

// Gives the folder at `path` its owner's rights, so that its entries can be listed and removed
// whatever mode it came with (a package may carry read-only folders).
void openUpForRemoval (const std::string& path, mode_t mode)
{
    if ((mode & S_IRWXU) != S_IRWXU)
        ::chmod (path.c_str(), (mode | S_IRWXU) & 07777);
}

// Removes every entry of the folder at `path` (but `keep`, when named): files and links as they
// are, never followed, folders with their entries, each folder opened up first. The names are
// read before anything goes, so one folder is open at a time however deep the tree. True when
// nothing but `keep` is left.
bool removeEntriesOf (const std::string& path, const std::string& keep)
{
    struct stat info {};
    if (::lstat (path.c_str(), &info) == 0)
        openUpForRemoval (path, info.st_mode);

    std::vector<std::string> names;
    if (auto* listing = ::opendir (path.c_str()))
    {
        while (const auto* entry = ::readdir (listing))
        {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && name != keep)
                names.push_back (name);
        }
        ::closedir (listing);
    }

    bool emptied = true;
    for (const auto& name : names)
    {
        const auto child = path + "/" + name;
        if (::lstat (child.c_str(), &info) != 0)
        {
            emptied = emptied && errno == ENOENT;
            continue;
        }
        if (S_ISDIR (info.st_mode))
        {
            removeEntriesOf (child, {});
            emptied = ::rmdir (child.c_str()) == 0 && emptied;
        }
        else
        {
            emptied = ::unlink (child.c_str()) == 0 && emptied;
        }
    }
    return emptied;
}
} // namespace

juce::File replacedInstallFolder (const juce::File& install) { return juce::File (install.getFullPathName() + ".old"); }

juce::File stagedInstallFolder (const juce::File& install) { return juce::File (install.getFullPathName() + ".staging"); }

bool removeFolderTree (const juce::File& folder, const juce::String& lastEntry)
{
    struct stat info {};
    const std::string path = folder.getFullPathName().toStdString();
    if (::lstat (path.c_str(), &info) != 0)
        return errno == ENOENT;
    if (! S_ISDIR (info.st_mode))
        return ::unlink (path.c_str()) == 0;
    const bool emptied = removeEntriesOf (path, lastEntry.toStdString());
    if (emptied && lastEntry.isNotEmpty())
        ::unlink ((path + "/" + lastEntry.toStdString()).c_str());
    ::rmdir (path.c_str());
    return ::lstat (path.c_str(), &info) != 0 && errno == ENOENT;
}

bool waitForProcessEnd (int pid, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    // A pidfd becomes readable when the process ends, zombie or not.
    const int fd = (int) ::syscall (SYS_pidfd_open, pid, 0);
    if (fd >= 0)
    {
        bool ended = false;
        while (! ended)
        {
            const auto left = deadline - juce::Time::getMillisecondCounterHiRes();
            if (left <= 0)
                break;
            pollfd p { fd, POLLIN, 0 };
            const int r = ::poll (&p, 1, (int) std::min (left, 1000.0));
            ended = r > 0 || (r < 0 && errno != EINTR);
        }
        ::close (fd);
        return ended;
    }

    while (! hasEnded (pid))
    {
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return false;
        juce::Thread::sleep (20);
    }
    return true;
}

bool swapInInstall (const juce::File& install, const juce::File& staging, juce::String& error)
{
    const auto old = replacedInstallFolder (install);
    if (old.exists())
    {
        if (! old.getChildFile (replacedMarkerName).existsAsFile())
        {
            error = old.getFullPathName() + " exists and is not a replaced install";
            return false;
        }
        if (! removeFolderTree (old, replacedMarkerName))
        {
            error = "cannot remove " + old.getFullPathName();
            return false;
        }
    }

    if (! staging.isDirectory())
    {
        error = "no staged install at " + staging.getFullPathName();
        return false;
    }
    // The install is marked before it moves aside: a "<install>.old" without the marker is never
    // one this swap made, and would refuse every later swap.
    // An install folder of the owner's without its write right (a package may carry that mode
    // for its top) is given it: the folder is about to go.
    const auto marker = install.getChildFile (replacedMarkerName);
    if (! marker.create())
    {
        struct stat info {};
        if (::lstat (install.getFullPathName().toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode))
            openUpForRemoval (install.getFullPathName().toStdString(), info.st_mode);
    }
    if (! marker.existsAsFile() && ! marker.create())
    {
        error = "cannot mark the install as replaced: " + errnoText();
        return false;
    }
    if (! renameFolder (install, old))
    {
        error = "cannot move the install aside: " + errnoText();
        marker.deleteFile();
        return false;
    }
    if (! renameFolder (staging, install))
    {
        error = "cannot move the staged install in: " + errnoText();
        if (! renameFolder (old, install))
            error << "; and cannot move the old install back: " << errnoText();
        else
            marker.deleteFile();
        return false;
    }
    return true;
}

bool removeReplacedInstall (const juce::File& install)
{
    const auto old = replacedInstallFolder (install);
    if (old.isDirectory() && old.getChildFile (replacedMarkerName).existsAsFile())
        return removeFolderTree (old, replacedMarkerName);
    return ! old.exists();
}

bool spawnDetached (const juce::File& executable, const juce::StringArray& arguments, int keepFd)
{
    std::vector<std::string> storage;
    storage.push_back (executable.getFullPathName().toStdString());
    for (const auto& argument : arguments)
        storage.push_back (argument.toStdString());
    std::vector<char*> argv;
    for (auto& argument : storage)
        argv.push_back (argument.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen (&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (keepFd >= 0)
        posix_spawn_file_actions_adddup2 (&actions, keepFd, 3);
    // Nothing else of this process (pipes, sockets, the single-instance lock) goes along.
    posix_spawn_file_actions_addclosefrom_np (&actions, keepFd >= 0 ? 4 : 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset (&none);
    sigfillset (&all);
    posix_spawnattr_setsigmask (&attributes, &none);
    posix_spawnattr_setsigdefault (&attributes, &all);

    pid_t pid = -1;
    const int failure = posix_spawn (&pid, storage[0].c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);
    // The child is not waited for: it outlives this process, and init reaps it.
    return failure == 0;
}
} // namespace quorvelle::platform
