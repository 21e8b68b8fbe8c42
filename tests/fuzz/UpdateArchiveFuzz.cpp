// The update package (a zip of the install folder) as the update library downloads, checks,
// unpacks and stages it, then as the updater swaps the staged folder in and the next start removes
// the replaced install. The input is the package a folder feed offers; its manifest names the
// input's own size and SHA-256, so every input reaches the unpacking. Nothing may land outside
// the install's own folders, and a package that was staged must swap in with its program.

#include "FuzzSupport.h"

#include "app/UpdateClient.h"
#include "platform/UpdateSwap.h"

#include <openssl/evp.h>

#include <ftw.h>
#include <sys/stat.h>

namespace
{
juce::String sha256Of (const uint8_t* data, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest (data, size, digest, &length, EVP_sha256(), nullptr) != 1)
        std::abort();
    return juce::String::toHexString (digest, (int) length, 0);
}

// A package may set any mode on what it unpacks: every folder is opened up again before removal.
void removeWhatever (const juce::File& folder)
{
    ::nftw (folder.getFullPathName().toRawUTF8(), [] (const char* path, const struct stat* st, int type, struct FTW*)
    {
        if (type == FTW_D || type == FTW_DNR)
            ::chmod (path, 0700);
        juce::ignoreUnused (st);
        return 0;
    }, 16, FTW_PHYS);
    folder.deleteRecursively();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    static const auto folder = quorvelle::fuzz::scratchFolder ("update-archive-fuzz");
    removeWhatever (folder);
    const auto feed = folder.getChildFile ("feed"), install = folder.getChildFile ("install");
    if (! feed.createDirectory() || ! install.createDirectory() || ! install.getChildFile ("quorvelle").replaceWithText ("old program")
        || ! quorvelle::fuzz::writeFile (feed.getChildFile ("package.zip"), data, size))
        std::abort();
    const auto manifest = "{\"version\": \"9.0.0\", \"package\": \"package.zip\", \"size\": " + juce::String ((juce::int64) size)
                          + ", \"sha256\": \"" + sha256Of (data, size) + "\"}";
    if (! feed.getChildFile ("release.json").replaceWithText (manifest))
        std::abort();

    const auto installPath = install.getFullPathName();
    const qvu_UpdateLocator locator { installPath.toRawUTF8(), "1.0.0" };
    bool staged = false;
    {
        quorvelle::UpdateClient client (feed.getFullPathName(), quorvelle::platform::systemUpdateLibrary(), &locator);
        const auto info = client.checkForUpdates();
        if (! info.has_value())
            std::abort();
        try
        {
            client.downloadUpdates (*info);
            staged = true;
        }
        catch (const quorvelle::UpdateError&)
        {
        }
    }

    // Only the feed, the install, its staged copy and the update's lock file are there.
    const auto staging = quorvelle::platform::stagedInstallFolder (install);
    for (const auto& item : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
        if (item != feed && item != install && item != staging && item.getFileName() != "install.update.lock")
            std::abort();
    if (staged != staging.isDirectory())
        std::abort();

    if (staged)
    {
        if (! staging.getChildFile ("quorvelle").existsAsFile())
            std::abort();
        juce::String error;
        if (! quorvelle::platform::swapInInstall (install, staging, error) || staging.exists()
            || ! quorvelle::platform::replacedInstallFolder (install).isDirectory())
            std::abort();
        quorvelle::platform::removeReplacedInstall (install);
        if (quorvelle::platform::replacedInstallFolder (install).exists() || ! install.getChildFile ("quorvelle").existsAsFile())
            std::abort();
    }

    // Whatever an update left behind can be removed again: no name it unpacked hides from a
    // folder listing.
    removeWhatever (folder);
    if (folder.exists())
        std::abort();
    return 0;
}
