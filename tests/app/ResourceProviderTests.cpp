// The resource provider: routes, MIME types, headers, refusals, the size cap and the decipher.
#include "platform/AssetFiles.h"
#include "app/MainComponent.h"
#include "tests/bridge/BridgeTestSupport.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
const juce::String providerRoot = "https://juce.backend/";

// Each test gets a fresh temporary folder with the front end and the storage root side by side, so
// a file written directly into `temp` lies outside both.
class ResourceProvider : public ::testing::Test
{
protected:
    void SetUp() override
    {
        frontend.createDirectory();
        root.createDirectory();
    }

    // Calls the static serving function, so most tests need neither a component nor a host. An
    // empty optional means the request was refused or nothing was found.
    std::optional<platform::FrontEndResource> serve (const juce::String& path) const
    {
        return MainComponent::serveResourceFrom (path, frontend, root, providerRoot);
    }

    // Parent folders are created first, so tests can name nested files directly. A failed ASSERT
    // here leaves this helper only; the test itself carries on.
    static void write (const juce::File& file, const juce::String& text)
    {
        file.getParentDirectory().createDirectory();
        ASSERT_TRUE (file.replaceWithText (text, false, false, nullptr));
    }

    // Suits text bodies; tests with ciphered bytes compare memory instead.
    static juce::String bodyOf (const platform::FrontEndResource& r)
    {
        return juce::String::fromUTF8 (reinterpret_cast<const char*> (r.data.data()), (int) r.data.size());
    }

    // Sizes a file without writing its bytes (a sparse file reads back as zeros).
    static void makeSized (const juce::File& file, juce::int64 size)
    {
        ASSERT_TRUE (file.create());
        // truncate() needs an existing file, hence the create() before it. The file then reports
        // the full size at once, which keeps the tests at the size cap cheap.
        ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), (off_t) size), 0);
    }

    // Must stay ahead of `frontend` and `root`, whose initialisers use it.
    TempFolder temp;
    juce::File frontend = temp / "frontend";
    juce::File root = temp / "root";
    CapturingLogger logger;
};

TEST_F (ResourceProvider, MimeTypesOfBothRoutes)
{
    struct Case { juce::String file; bool local; juce::String mime; };
    // `local` selects the storage root and its /localfile/ route. The same extension can differ
    // between the routes: svg and html have their own types in the front end but are plain bytes
    // from the storage root, and images carry a cache header only there. "i.JPG" and "a.MP3" check
    // that case is ignored, "dir.v2/noext" that a dot in a folder name is not taken for an
    // extension.
    const std::vector<Case> cases {
        { "page.html", false, "text/html" }, { "app.js", false, "text/javascript" }, { "mod.mjs", false, "text/javascript" },
        { "s.css", false, "text/css" }, { "d.json", false, "application/json" }, { "i.svg", false, "image/svg+xml" },
        { "i.png", false, "image/png" }, { "i.JPG", false, "image/jpeg" }, { "i.jpeg", false, "image/jpeg" },
        { "i.webp", false, "image/webp" }, { "f.ico", false, "image/x-icon" }, { "f.woff2", false, "font/woff2" },
        { "f.woff", false, "font/woff" }, { "f.ttf", false, "font/ttf" }, { "f.wav", false, "application/octet-stream" },
        { "noext", false, "application/octet-stream" },
        { "a.wav", true, "audio/wav" }, { "a.flac", true, "audio/flac" }, { "a.MP3", true, "audio/mpeg" },
        { "a.aac", true, "audio/aac" }, { "a.m4a", true, "audio/aac" }, { "a.ogg", true, "audio/ogg" },
        { "p.jpg", true, "image/jpeg\nCache-Control: max-age=3600" }, { "p.jpeg", true, "image/jpeg\nCache-Control: max-age=3600" },
        { "p.png", true, "image/png\nCache-Control: max-age=3600" }, { "p.webp", true, "image/webp\nCache-Control: max-age=3600" },
        { "p.gif", true, "image/gif\nCache-Control: max-age=3600" }, { "x.svg", true, "application/octet-stream" },
        { "x.html", true, "application/octet-stream" }, { "dir.v2/noext", true, "application/octet-stream" },
    };

    for (const auto& c : cases)
    {
        write ((c.local ? root : frontend).getChildFile (c.file), "x");
        const auto r = serve ((c.local ? "/localfile/" : "/") + c.file);
        ASSERT_TRUE (r.has_value()) << c.file;
        // HTML has the policy appended to its type, so this row checks the prefix and leaves its
        // `mime` entry unused; the next test compares the policy in full.
        if (c.file == "page.html")
            EXPECT_TRUE (r->mimeType.startsWith ("text/html\nContent-Security-Policy: ")) << r->mimeType;
        else
            EXPECT_EQ (r->mimeType, c.mime) << c.file;
        EXPECT_EQ (bodyOf (*r), "x");
    }
}

TEST_F (ResourceProvider, RootServesIndexWithContentSecurityPolicy)
{
    write (frontend.getChildFile ("index.html"), "<html>home</html>");
    const auto r = serve ("/");
    ASSERT_TRUE (r.has_value());
    EXPECT_EQ (bodyOf (*r), "<html>home</html>");

    // mimeType doubles as a carrier for response headers: the type is on the first line and
    // further headers follow after a newline.
    const auto lines = juce::StringArray::fromLines (r->mimeType);
    ASSERT_EQ (lines.size(), 2);
    EXPECT_EQ (lines[0], "text/html");
    // The adjacent literals join into one string that is compared exactly, so a change to the
    // policy, even in its spacing, has to be repeated here.
    EXPECT_EQ (lines[1],
               "Content-Security-Policy: default-src 'self'; base-uri 'self'; object-src 'none'; frame-ancestors 'none'; "
               "script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
               "img-src 'self' data: blob: https://juce.backend; media-src 'self' blob: https://juce.backend; "
               "worker-src 'self' blob:; connect-src 'self' https://juce.backend; frame-src 'none'");

    // A query string is part of the path and names no file.
    EXPECT_FALSE (serve ("/index.html?v=2").has_value());
    EXPECT_FALSE (serve ("/missing.js").has_value());
    (frontend.getChildFile ("folder.js")).createDirectory();
    // The name exists by now, but as a folder, which is not served.
    EXPECT_FALSE (serve ("/folder.js").has_value());
}

TEST_F (ResourceProvider, LocalFileNamesDecodePlusAndPercent)
{
    write (root.getChildFile ("Songs/my song.wav"), "audio");
    // The escaped bytes are the UTF-8 form of "ó", which the request further down spells as
    // %C3%B3.
    write (root.getChildFile (juce::String (juce::CharPointer_UTF8 ("Songs/canci\xc3\xb3n.flac"))), "flac");

    // Three spellings of one file: "+" and "%20" both become a space, and "%2F" works as a folder
    // separator.
    for (const auto* path : { "/localfile/Songs/my+song.wav", "/localfile/Songs/my%20song.wav", "/localfile/Songs%2Fmy%20song.wav" })
    {
        const auto r = serve (path);
        ASSERT_TRUE (r.has_value()) << path;
        EXPECT_EQ (bodyOf (*r), "audio");
        EXPECT_EQ (r->mimeType, "audio/wav");
    }
    EXPECT_TRUE (serve ("/localfile/Songs/canci%C3%B3n.flac").has_value());

    // Bytes that decode to no valid text, a bare "%", and an empty rest.
    EXPECT_FALSE (serve ("/localfile/Songs/%FF.wav").has_value());
    EXPECT_FALSE (serve ("/localfile/Songs/my%2").has_value());
    EXPECT_FALSE (serve ("/localfile/").has_value());
    // Songs exists, but a folder has no content to serve.
    EXPECT_FALSE (serve ("/localfile/Songs").has_value());
}

TEST_F (ResourceProvider, DotDotAndOutsidePathsAreRefused)
{
    write (root.getChildFile ("a..b.png"), "x");
    write (root.getChildFile ("Songs/t.wav"), "x");
    write (frontend.getChildFile ("a..b.js"), "x");
    write (frontend.getChildFile ("index.html"), "x");
    write (temp / "outside.wav", "secret");

    // Two dots in a row are refused wherever they stand: "a..b.png" is an existing file within the
    // root, and "Songs/../Songs/t.wav" would lead back inside. The "%2E%2E" entry requires the
    // check to see the decoded name.
    for (const auto* path : { "/localfile/a..b.png", "/localfile/Songs/../Songs/t.wav", "/localfile/%2E%2E/outside.wav",
                              "/localfile/../outside.wav", "/a..b.js", "/sub/../index.html", "/../outside.wav" })
        EXPECT_FALSE (serve (path).has_value()) << path;

    // Absolute paths leave the folder without any "..".
    const auto outside = (temp / "outside.wav").getFullPathName();
    // The joined path has two slashes in a row, as in "/localfile//tmp/x/outside.wav". What
    // remains after the route is an absolute path, and getChildFile() returns such a path itself
    // instead of placing it below the folder.
    EXPECT_FALSE (serve ("/localfile/" + outside).has_value());
    EXPECT_FALSE (serve ("/" + outside).has_value());
    // An ordinary name from the same folder is served, so the refusals above come from the paths
    // and not from the set-up.
    EXPECT_TRUE (serve ("/localfile/Songs/t.wav").has_value());
}

// A name read as a home folder ("~" first) is not below either folder; one longer than the folder's
// own path once sent the child test into endless recursion. A target without its leading "/" is not
// a path at all.
TEST_F (ResourceProvider, HomeFolderNamesAndTargetsWithoutTheirSlashAreRefused)
{
    write (frontend.getChildFile ("index.html"), "x");
    write (root.getChildFile ("Songs/t.wav"), "x");
    // Longer than either folder's path whatever the temporary folder is called: paths of 40 and 36
    // characters give a name of 140.
    const auto longName = juce::String::repeatedString ("a", frontend.getFullPathName().length() + root.getFullPathName().length() + 64);
    const juce::StringArray paths { "/~" + longName, "/localfile/~" + longName, "/~", "/localfile/~", "/~/index.html", "index.html",
                                    "x~" + longName, "localfile/Songs/t.wav" };
    // The message is cut to 40 characters because the long names would swamp it.
    for (const auto& path : paths)
        EXPECT_FALSE (serve (path).has_value()) << path.substring (0, 40);
    // The same two files were refused above without their leading "/", so the slash alone makes
    // the difference.
    EXPECT_TRUE (serve ("/index.html").has_value());
    EXPECT_TRUE (serve ("/localfile/Songs/t.wav").has_value());
}

// Links are judged by where they lead: out of the storage root is refused whatever the name says,
// within it is served, and a storage root that is itself reached through a link keeps its files.
TEST_F (ResourceProvider, LinksOutOfTheStorageRootAreRefused)
{
    // Takes the target first and the link's place second, the order of symlink(). The parent
    // folder is created because symlink() does not do so.
    const auto link = [] (const juce::File& target, const juce::File& at)
    {
        at.getParentDirectory().createDirectory();
        ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), at.getFullPathName().toRawUTF8()), 0) << at.getFullPathName();
    };
    write (temp / "outside/secret.wav", "secret");
    write (root.getChildFile ("Songs/take2.wav"), "take");
    link (juce::File ("/etc/passwd"), root.getChildFile ("passwd.txt"));
    link (temp / "outside/secret.wav", root.getChildFile ("Songs/song.wav"));
    // Here the link is a folder in the middle of the requested path, so looking at the last name
    // alone would miss it.
    link (temp / "outside", root.getChildFile ("Shared"));
    // The one link that stays inside the root, and the one that is served below.
    link (root.getChildFile ("Songs/take2.wav"), root.getChildFile ("Songs/latest.wav"));

    for (const auto* path : { "/localfile/passwd.txt", "/localfile/Songs/song.wav", "/localfile/Shared/secret.wav" })
        EXPECT_FALSE (serve (path).has_value()) << path;

    const auto within = serve ("/localfile/Songs/latest.wav");
    ASSERT_TRUE (within.has_value());
    EXPECT_EQ (bodyOf (*within), "take");
    EXPECT_EQ (within->mimeType, "audio/wav");

    // The library is read by the same rule: a link out of the root is no library, and no "{}" either.
    link (juce::File ("/etc/passwd"), root.getChildFile ("library.json"));
    EXPECT_FALSE (serve ("/library.json").has_value());
    (root.getChildFile ("library.json")).deleteFile();
    write (root.getChildFile ("Backups/library.json"), "{\"songs\":[2]}");
    link (root.getChildFile ("Backups/library.json"), root.getChildFile ("library.json"));
    const auto library = serve ("/library.json");
    ASSERT_TRUE (library.has_value());
    EXPECT_EQ (bodyOf (*library), "{\"songs\":[2]}");

    // The same root reached through a link.
    link (root, temp / "root-link");
    // The root has to be resolved as well as the file: the real path of take2.wav lies below
    // "root", not below "root-link", so comparing it with the unresolved name would refuse every
    // file.
    const auto throughLink = MainComponent::serveResourceFrom ("/localfile/Songs/take2.wav", frontend, temp / "root-link", providerRoot);
    ASSERT_TRUE (throughLink.has_value());
    EXPECT_EQ (bodyOf (*throughLink), "take");
    // Resolving the root must not loosen the rule: the link to the outside is refused on this way
    // in too.
    EXPECT_FALSE (MainComponent::serveResourceFrom ("/localfile/Songs/song.wav", frontend, temp / "root-link", providerRoot).has_value());
}

// A FIFO in the storage root is refused at once, under either name, rather than holding the
// message thread until a writer comes. The request runs on a thread of its own; should it block,
// the test opens the FIFO's writing end itself so that it ends.
TEST_F (ResourceProvider, FifosAreRefusedWithoutWaitingForAWriter)
{
    for (const auto* name : { "pipe.wav", "library.json" })
    {
        SCOPED_TRACE (name);
        const auto fifo = root.getChildFile (name);
        ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

        // `done` is set after `answer` is stored, and `answer` is read only after the join, so the
        // two threads do not touch it at the same time.
        std::atomic<bool> done { false };
        std::optional<platform::FrontEndResource> answer;
        std::thread request ([&] {
            answer = serve (juce::String (name) == "library.json" ? "/library.json" : "/localfile/pipe.wav");
            done = true;
        });
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + 10000;
        while (! done && juce::Time::getMillisecondCounterHiRes() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        // Taken before the rescue loop below, which makes `done` true in any case; afterwards a
        // blocked request could not be told from a prompt one.
        const bool answeredAlone = done;
        while (! done)
        {
            // A non-blocking open for writing fails while nobody has the FIFO open for reading,
            // hence the check and the retry. Once a blocked reader is there it succeeds, and
            // closing it gives that reader end of file. Without this a blocked request would hang
            // the join.
            const int writer = ::open (fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close (writer);
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        request.join();

        EXPECT_TRUE (answeredAlone) << "the request waited for a writer";
        EXPECT_FALSE (answer.has_value());
        fifo.deleteFile();
    }
}

TEST_F (ResourceProvider, SizeCapIsInclusive)
{
    const auto atCap = root.getChildFile ("atcap.wav");
    const auto overCap = root.getChildFile ("overcap.wav");
    // The cap is 128 * 1024 * 1024 = 134,217,728 bytes. A file of exactly that size is served
    // whole, and one more byte is refused.
    makeSized (atCap, 134'217'728);
    makeSized (overCap, 134'217'729);

    const auto served = serve ("/localfile/atcap.wav");
    ASSERT_TRUE (served.has_value());
    EXPECT_EQ (served->data.size(), 134'217'728u);

    EXPECT_FALSE (serve ("/localfile/overcap.wav").has_value());
    EXPECT_EQ (logger.count ("[BRIDGE-LIMIT] overcap.wav 134217729 bytes > cap 134217728"), 1);
    // Counting the bare prefix as well shows that the file at the cap logged no limit line.
    EXPECT_EQ (logger.count ("[BRIDGE-LIMIT]"), 1);
}

TEST_F (ResourceProvider, MarkedFrontEndIsDeciphered)
{
    const juce::String clear = "<html>secret page</html>";
    juce::MemoryBlock stored (clear.toRawUTF8(), clear.getNumBytesAsUTF8());
    // The stored bytes are made with decipherAsset() itself, in place. This relies on a second
    // pass with the same name restoring the text, so the name has to match the path below the
    // front-end folder that is requested later.
    decipherAsset (stored.getData(), stored.getSize(), "pages/index.html");
    (frontend.getChildFile ("pages")).createDirectory();
    ASSERT_TRUE ((frontend.getChildFile ("pages/index.html")).replaceWithData (stored.getData(), stored.getSize()));

    // Unmarked: served as stored.
    auto r = serve ("/pages/index.html");
    ASSERT_TRUE (r.has_value());
    EXPECT_EQ (r->data.size(), stored.getSize());
    // Compared as bytes, since the ciphered page need not be valid text.
    EXPECT_EQ (std::memcmp (r->data.data(), stored.getData(), stored.getSize()), 0);

    // The marker is an empty file: its presence counts, and it takes effect on the next request.
    write (frontend.getChildFile (".encrypted"), "");
    r = serve ("/pages/index.html");
    ASSERT_TRUE (r.has_value());
    EXPECT_EQ (bodyOf (*r), clear);

    // Files under the storage root are never deciphered.
    write (root.getChildFile (".encrypted"), "");
    // The root has a marker too, so the unchanged bytes show that the route decides, not the
    // marker.
    ASSERT_TRUE ((root.getChildFile ("page.bin")).replaceWithData (stored.getData(), stored.getSize()));
    r = serve ("/localfile/page.bin");
    ASSERT_TRUE (r.has_value());
    EXPECT_EQ (std::memcmp (r->data.data(), stored.getData(), stored.getSize()), 0);
}

TEST_F (ResourceProvider, LibraryIsEmptyOnlyWhenNoFileExists)
{
    auto r = serve ("/library.json");
    ASSERT_TRUE (r.has_value());
    EXPECT_EQ (bodyOf (*r), "{}");
    EXPECT_EQ (r->mimeType, "application/json");

    (root.getChildFile ("library.json")).createDirectory();
    // A folder called library.json counts as no file, so the answer is still the empty library.
    r = serve ("/library.json");
    ASSERT_TRUE (r.has_value());
    EXPECT_EQ (bodyOf (*r), "{}");
    (root.getChildFile ("library.json")).deleteRecursively();

    write (root.getChildFile ("library.json"), "{\"songs\":[1]}");
    r = serve ("/library.json");
    ASSERT_TRUE (r.has_value());
    EXPECT_EQ (bodyOf (*r), "{\"songs\":[1]}");
    EXPECT_EQ (r->mimeType, "application/json");
}

TEST_F (ResourceProvider, LibraryThatCannotBeReadWholeIsNotServed)
{
    // Over the cap: no answer at all, never "{}" (the front end would save it over the library).
    makeSized (root.getChildFile ("library.json"), 134'217'729);
    EXPECT_FALSE (serve ("/library.json").has_value());
    (root.getChildFile ("library.json")).deleteFile();

    // A file whose reported size differs from what reads back (here /proc, which reports 0).
    ASSERT_EQ (::symlink ("/proc/self/status", (root.getChildFile ("library.json")).getFullPathName().toRawUTF8()), 0);
    EXPECT_FALSE (serve ("/library.json").has_value());
}

TEST_F (ResourceProvider, ReadFileCappedReadsWholeFilesOnly)
{
    std::vector<std::byte> bytes;
    write (temp / "small.txt", "hello");
    ASSERT_TRUE (MainComponent::readFileCapped (temp / "small.txt", bytes));
    EXPECT_EQ (bytes.size(), 5u);

    write (temp / "empty.txt", "");
    // `bytes` still holds the five bytes of small.txt, so this also requires a read to replace the
    // old content. An empty file is a success with no bytes, not a failure.
    ASSERT_TRUE (MainComponent::readFileCapped (temp / "empty.txt", bytes));
    EXPECT_TRUE (bytes.empty());

    EXPECT_FALSE (MainComponent::readFileCapped (temp / "missing.txt", bytes));
    // /proc reports a size of 0 for this file although reading it yields text. The mismatch makes
    // it a failure, unlike the empty file above.
    EXPECT_FALSE (MainComponent::readFileCapped (juce::File ("/proc/self/status"), bytes));
    EXPECT_FALSE (MainComponent::readFileCapped (temp.folder(), bytes));
}

TEST_F (ResourceProvider, ComponentServesThroughItsHost)
{
    // Written before the component is built, since the start page is checked right after
    // construction.
    write (frontend.getChildFile ("index.html"), "<p>packaged</p>");
    platform::RecordingFrontEndHost host;
    MainComponent::Options options;
    options.holdEngineReadiness = true;
    options.frontendFolder = frontend;
    // `host` is declared earlier and so outlives the component that was given it.
    MainComponent component (host, options);

    // The packaged front end is loaded from the provider's root; the dev server is allowed to fetch.
    EXPECT_EQ (host.getCurrentURL(), "https://juce.backend/index.html");
    EXPECT_EQ (host.getAllowedOrigin(), "http://127.0.0.1:5173");
    // Goes through the host instead of serve(), which shows that the component connected its
    // provider to it.
    const auto r = host.request ("/");
    ASSERT_TRUE (r.has_value());
    EXPECT_EQ (bodyOf (*r), "<p>packaged</p>");
    EXPECT_EQ (component.getWidth(), 1280);
    EXPECT_EQ (component.getHeight(), 720);
}

TEST_F (ResourceProvider, WithoutPackagedFrontEndTheDevelopmentServerLoads)
{
    platform::RecordingFrontEndHost host;
    MainComponent::Options options;
    options.holdEngineReadiness = true;
    options.frontendFolder = frontend;
    (frontend.getChildFile ("index.html")).createDirectory(); // a folder of that name is not the front end
    MainComponent component (host, options);
    // The page address ends in "/", while the allowed origin in the test above is the same server
    // without it.
    EXPECT_EQ (host.getCurrentURL(), "http://127.0.0.1:5173/");
}
} // namespace
} // namespace quorvelle::test
