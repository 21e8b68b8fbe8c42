// The release feed's manifest ("release.json") as the update check reads it: a folder feed holds
// the input as its manifest, and the program's wrapper asks the update library whether it names a
// newer release than the installed one, then copies the library's record. A record handed back
// names a newer version, a plain package name and a SHA-256.

#include "FuzzSupport.h"

#include "app/UpdateClient.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    static const auto folder = quorvelle::fuzz::scratchFolder ("update-manifest-fuzz");
    static const bool made = folder.getChildFile ("feed").createDirectory() && folder.getChildFile ("install").createDirectory();
    if (! made || ! quorvelle::fuzz::writeFile (folder.getChildFile ("feed/release.json"), data, size))
        std::abort();

    const auto install = folder.getChildFile ("install").getFullPathName();
    const qvu_UpdateLocator locator { install.toRawUTF8(), "1.4.2" };
    try
    {
        quorvelle::UpdateClient client (folder.getChildFile ("feed").getFullPathName(), quorvelle::platform::systemUpdateLibrary(), &locator);
        if (const auto info = client.checkForUpdates())
        {
            const auto& target = info->targetFullRelease;
            int order = 0;
            if (! target.has_value() || ! quorvelle::platform::compareVersions (target->version.toRawUTF8(), "1.4.2", order) || order <= 0
                || target->fileName.isEmpty() || target->fileName.containsAnyOf ("/\\") || target->sha256.length() != 64)
                std::abort();
        }
    }
    catch (const quorvelle::UpdateError&)
    {
    }
    return 0;
}
