// Process entry: the JUCE application object runs the program.
#include "app/NativeWindow.h"
#include "app/QuorvelleApplication.h"
#include "platform/HeapReturn.h"
#include "platform/SourceRemoval.h"
#include "platform/Utf8Text.h"

#include <cstdio>
#include <cstring>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace
{
juce::JUCEApplicationBase* createQuorvelleApplication()
{
    return new quorvelle::QuorvelleApplication();
}

// The view's process ends on SIGTERM by exiting: JUCE's close of the view, when the process did not
// go within its 1.5 s, sends SIGTERM and waits until the process has *exited*; one killed by the
// signal would keep that wait (and the program's quit) turning for ever.
void endViewOnTerm (int)
{
    ::_exit (0);
}
} // namespace

int main (int argc, char* argv[])
{
    // The remover of an import's source, started by the program itself: it does that alone.
    if (argc >= 2 && std::strcmp (argv[1], quorvelle::platform::sourceRemovalArgument) == 0)
        return quorvelle::platform::runSourceRemoval (argc, argv);

    quorvelle::platform::mapBigBlocksOnTheirOwn();
    quorvelle::platform::offerSourceRemovalProcess();

    // The window's web view runs in a copy of this program that JUCE starts with this first
    // argument and its own pipes: it goes straight to JUCE, before any check of the program's (its
    // arguments are no options of ours, and it is no second instance of the program).
    if (argc >= 2 && std::strcmp (argv[1], quorvelle::QuorvelleApplication::webViewChildArgument) == 0)
    {
        struct sigaction onTerm {};
        onTerm.sa_handler = endViewOnTerm;
        ::sigemptyset (&onTerm.sa_mask);
        ::sigaction (SIGTERM, &onTerm, nullptr);
        // The view ends with the program, also when the program itself is killed.
        ::prctl (PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() == 1)
            return 0;
        quorvelle::QuorvelleApplication::quietenWebViewChild();
        quorvelle::window::serveMoveRequestsInViewProcess();
        return juce::JUCEApplicationBase::main (argc, (const char**) argv);
    }

    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (quorvelle::platform::textFromCString (argv[i]));

    // Help and a wrong argument are answered before anything starts, the single-instance check
    // included: a running copy is neither asked nor handed this command line.
    juce::String unknown;
    switch (quorvelle::QuorvelleApplication::checkCommandLine (arguments, unknown))
    {
        case quorvelle::QuorvelleApplication::CommandLineVerdict::help:
            std::fputs (quorvelle::QuorvelleApplication::usageText().toRawUTF8(), stdout);
            return 0;
        case quorvelle::QuorvelleApplication::CommandLineVerdict::unknown:
            std::fprintf (stderr, "quorvelle: unknown option or bad value \"%s\"\n\n%s", unknown.toRawUTF8(),
                          quorvelle::QuorvelleApplication::usageText().toRawUTF8());
            return 2;
        case quorvelle::QuorvelleApplication::CommandLineVerdict::run:
            break;
    }

    // Events get their own copy of stdout before anything else can write to it.
    if (quorvelle::QuorvelleApplication::usesStdioHost (arguments))
        quorvelle::platform::StdioFrontEndHost::reserveStdoutForEvents();

    juce::JUCEApplicationBase::createInstance = &createQuorvelleApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
