// quorvelle-update: applies a staged update once the program has ended.
//     quorvelle-update --pid <pid> --install <folder> [--restart] -- [arguments for the program]
// Started detached by the update library; descriptor 3 holds the update lock until it is done.
// The outcome goes to the program's log file (the helper has the program's environment, so the
// same storage root): the helper has no terminal, and a swap that did not happen would otherwise
// be seen by no one.
#include "platform/ProgramLog.h"
#include "platform/UpdateSwap.h"
#include "platform/Utf8Text.h"

#include <unistd.h>

int main (int argc, char* argv[])
{
    using quorvelle::platform::textFromCString;
    int pid = -1;
    juce::File install;
    bool restart = false;
    juce::StringArray restartArguments;
    for (int i = 1; i < argc; ++i)
    {
        const juce::String argument = textFromCString (argv[i]);
        if (argument == "--pid" && i + 1 < argc)
            pid = textFromCString (argv[++i]).getIntValue();
        else if (argument == "--install" && i + 1 < argc)
            install = juce::File (textFromCString (argv[++i]));
        else if (argument == "--restart")
            restart = true;
        else if (argument == "--")
        {
            while (++i < argc)
                restartArguments.add (textFromCString (argv[i]));
        }
    }
    if (pid <= 0 || install == juce::File())
        return 2;

    quorvelle::platform::ProgramLogger log (quorvelle::platform::logFileOfStorageRoot(), false);
    const auto writeToLog = [&log] (const juce::String& line) { log.logMessage (line); };

    // An hour is far beyond any shutdown; a program that never ends keeps its install.
    if (! quorvelle::platform::waitForProcessEnd (pid, 3'600'000))
    {
        writeToLog ("Update FAILED: the program (process " + juce::String (pid) + ") still runs after an hour; the installed program is kept");
        return 3;
    }

    juce::String error;
    const auto staging = quorvelle::platform::stagedInstallFolder (install);
    const bool swapped = quorvelle::platform::swapInInstall (install, staging, error);
    if (swapped)
        writeToLog ("Update: the staged install is swapped in at " + install.getFullPathName() + "; the replaced one goes at the next start");
    else
        writeToLog ("Update FAILED: the staged install at " + staging.getFullPathName() + " was not swapped in (" + error
                    + "); the installed program is kept");
    // The lock goes before the new program starts, which must not inherit it.
    ::close (3);
    if (restart && ! quorvelle::platform::spawnDetached (install.getChildFile ("quorvelle"), restartArguments))
        writeToLog ("Update FAILED: cannot start " + install.getChildFile ("quorvelle").getFullPathName() + " again");
    return swapped ? 0 : 1;
}
