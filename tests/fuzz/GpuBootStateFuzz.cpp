// The GPU-mode guard's state file as a start finds it (written by an older version, cut by a
// crash, edited by hand): the guard reads it while it marks the start, builds the browser's
// arguments, confirms the start and saves. What it saved must read back as a confirmed start.

#include "FuzzSupport.h"

#include "app/GpuBootGuard.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    static const auto folder = quorvelle::fuzz::scratchFolder ("gpu-boot-fuzz");
    folder.deleteRecursively();
    if (! folder.createDirectory())
        std::abort();

    {
        quorvelle::GpuBootGuard guard (folder);
        if (! quorvelle::fuzz::writeFile (guard.getStateFile(), data, size))
            std::abort();
        guard.beginBoot();
        juce::ignoreUnused (guard.buildBrowserArguments());
        guard.markFrontendReady();
    }

    quorvelle::GpuBootGuard next (folder);
    next.beginBoot();
    if (next.getConsecutiveFailures() != 0)
        std::abort();
    folder.deleteRecursively();
    return 0;
}
