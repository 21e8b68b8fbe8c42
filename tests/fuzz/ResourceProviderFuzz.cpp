// The front-end host's resource provider as the program installs it: the request target a page
// (or anything else on the machine) asks the host for, handed over as the host does (well-formed
// UTF-8 or refused), served from a packaged front end, a scrambled one and the storage root
// ("/localfile/..." and "/library.json"). Beside the two roots lies a file with a marker no
// answer may ever hold.

#include "FuzzSupport.h"

#include "app/MainComponent.h"
#include "platform/AssetFiles.h"
#include "platform/Utf8Text.h"

#include <algorithm>

namespace
{
// No page or storage file written below may contain this text, or an honest answer would abort the
// run. It views a string literal, so its data() ends in a zero and can be passed to write().
constexpr std::string_view outsideMarker = "OUTSIDE-THE-ROOTS";

struct Folders
{
    juce::File plain, scrambled, root;

    // Clears what an earlier run left, so each process starts from the same tree. The constructor
    // aborts if a file can't be written, as a missing one would quietly shrink what is tested.
    Folders()
    {
        const auto folder = quorvelle::fuzz::scratchFolder ("resource-provider-fuzz");
        folder.deleteRecursively();
        plain = folder.getChildFile ("frontend");
        scrambled = folder.getChildFile ("frontend-scrambled");
        root = folder.getChildFile ("Quorvelle");
        const std::pair<const char*, const char*> pages[] = {
            { "index.html", "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>app</body></html>" },
            { "assets/app.js", "console.log(\"app\");" },
            { "assets/style.css", "body{margin:0}" },
            { "assets/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>" },
            { "assets/font.woff2", "wOF2" },
            { "manifest.json", "{\"name\":\"app\"}" },
        };
        for (const auto& [name, text] : pages)
        {
            write (plain.getChildFile (name), text);
            juce::MemoryBlock bytes (text, std::strlen (text));
            // The deciphering call does the scrambling here, which relies on a second pass with
            // the same name restoring the bytes.
            quorvelle::decipherAsset (bytes.getData(), bytes.getSize(), name);
            if (! scrambled.getChildFile (name).getParentDirectory().createDirectory() || ! scrambled.getChildFile (name).replaceWithData (bytes.getData(), bytes.getSize()))
                std::abort();
        }
        // Only the scrambled tree gets this file; the plain one goes without it.
        write (scrambled.getChildFile (".encrypted"), "");
        write (root.getChildFile ("library.json"), "{\"songs\":[{\"id\":\"s1\",\"title\":\"Canci\\u00f3n\"}]}");
        write (root.getChildFile ("Songs/s1/drums.wav"), "RIFF....WAVEfmt ");
        write (root.getChildFile ("Songs/s1/cover image.png"), "\x89PNG");
        write (root.getChildFile ("Pads/pad c.flac"), "fLaC");
        write (root.getChildFile ("Images/foto.webp"), "RIFF....WEBP");
        write (folder.getChildFile ("secret.txt"), outsideMarker.data());
        // The sibling names extend the roots' own names: a bare text prefix test for
        // ".../Quorvelle" would also accept ".../Quorvelle-other/library.json". The same holds for
        // "frontend" and "frontend-old".
        write (folder.getChildFile ("Quorvelle-other/library.json"), outsideMarker.data());
        write (folder.getChildFile ("frontend-old/index.html"), outsideMarker.data());
    }

    static void write (const juce::File& file, const char* text)
    {
        if (! file.getParentDirectory().createDirectory() || ! file.replaceWithText (text))
            std::abort();
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    // Built by the first input to get here, then shared by all later ones.
    static const Folders folders;
    // The length is passed along because the input has no terminating zero and may hold zeros
    // inside.
    const auto path = quorvelle::platform::strictTextFromBytes (std::string_view (reinterpret_cast<const char*> (data), size));
    if (! path.has_value())
        return 0;

    for (const auto& frontend : { folders.plain, folders.scrambled })
    {
        // No value means the request was refused, which is a fine outcome for any path.
        const auto resource = quorvelle::MainComponent::serveResourceFrom (*path, frontend, folders.root, "http://127.0.0.1:47621/");
        if (! resource.has_value())
            continue;
        const auto* bytes = reinterpret_cast<const char*> (resource->data.data());
        // Searches the whole body, so a marker in the middle counts too; an empty body passes. The
        // MIME type needs text before its first line break: "\nX" aborts, "text/css" passes.
        if (std::search (bytes, bytes + resource->data.size(), outsideMarker.begin(), outsideMarker.end()) != bytes + resource->data.size()
            || resource->mimeType.upToFirstOccurrenceOf ("\n", false, false).isEmpty())
            std::abort();
    }
    return 0;
}
