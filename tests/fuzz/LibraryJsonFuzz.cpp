// The library file ("library.json" under the storage root) as the program reads it: LOAD_LIBRARY
// reads it whole into the text of its LIBRARY_DATA answer, the front-end host's resource provider
// serves it as it is, and SAVE_LIBRARY writes the text back. The file is whatever the disk holds
// (an older version's, a cut write, another program's). The provider hands over exactly the
// file's bytes, and a text saved reads back as itself with CR LF line breaks.

#include "FuzzSupport.h"

#include "app/MainComponent.h"
#include "bridge/LibraryActions.h"
#include "platform/EventSink.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    static const auto folder = quorvelle::fuzz::scratchFolder ("library-json-fuzz");
    static const auto root = folder.getChildFile ("Quorvelle"), frontend = folder.getChildFile ("frontend");
    static const bool made = root.createDirectory() && frontend.createDirectory();
    const auto library = root.getChildFile ("library.json");
    if (! made || ! quorvelle::fuzz::writeFile (library, data, size))
        std::abort();

    const auto served = quorvelle::MainComponent::serveResourceFrom ("/library.json", frontend, root, "http://127.0.0.1:47621/");
    if (! served.has_value() || served->data.size() != size || (size > 0 && std::memcmp (served->data.data(), data, size) != 0))
        std::abort();

    const auto loaded = quorvelle::loadLibrary (root, &quorvelle::MainComponent::readFileCapped);
    if (! loaded.has_value())
        std::abort();
    juce::ignoreUnused (quorvelle::platform::toCompactJson (quorvelle::makeObject ({ { "action", "LIBRARY_DATA" }, { "data", *loaded } })));

    quorvelle::saveLibrary (root, *loaded);
    const auto reloaded = quorvelle::loadLibrary (root, &quorvelle::MainComponent::readFileCapped);
    const auto expected = loaded->isEmpty() ? *loaded : loaded->replace ("\r\n", "\n").replace ("\n", "\r\n");
    if (! reloaded.has_value() || *reloaded != expected)
        std::abort();
    return 0;
}
