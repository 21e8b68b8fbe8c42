// The session server against outside peers: npm ws devices and headless Chromium showing the
// built-in pages. The peers' npm packages come from scripts/setup-peer.sh.
#include "platform/FrontEndHost.h"
#include "platform/Opener.h"
#include "tests/app/ProgramProcess.h"
#include "tests/app/TypedSessionEvents.h"

#include "tests/support/LoopbackClients.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <unistd.h>

namespace quorvelle::test
{
namespace
{
// Runs each test as a conversation between the test, a node script that plays the outside device
// or drives the browser, and, where a live server is needed, the program's own binary.
// RunningServer sends actions to the program and reads its events in order, while startPeer
// launches a script and reportOf waits for its named step reports. A client id comes from the
// server's request event, so that event has to arrive before the test can approve or kick the
// device. Words such as "section" or "load" go to the peer only once the state it is to report on
// has been set up. The two tests that start no server hand the script the shipped chord viewer
// page instead.
juce::File sourceFile (const juce::String& relative)
{
    // Without the variable, paths resolve from the working directory, so the tests must then be
    // started from the source root.
    const char* root = std::getenv ("QUORVELLE_SOURCE_DIR");
    return juce::File (juce::String (root != nullptr ? root : ".")).getChildFile (relative);
}

// The program with its session server started, and the events it sends read back.
struct RunningServer
{
    // Blocks until the server reports its status, or for 45 s. A constructor cannot use gtest's
    // ASSERT macros, so a failed start only leaves `port` at 0, and a test has to check that
    // before it goes on.
    explicit RunningServer (const std::string& programPath = ProgramProcess::programPath()) : program ({ "--bridge-stdio" }, programPath)
    {
        program.send (makeObject ({ { "action", "SESSION_START_SERVER" } }));
        const auto status = waitFor ("SESSION_SERVER_STATUS", 45000);
        if (status && (bool) status->getProperty ("running", false))
        {
            port = (int) status->getProperty ("port", {});
            code = status->getProperty ("token", {}).toString().toStdString();
        }
    }

    // Returns the first event with this action at or after `from`, and nothing on a timeout.
    // Events passed over on the way are lost to later calls, so waits must be written in the order
    // in which the events arrive.
    std::optional<juce::var> waitFor (const juce::String& action, int timeoutMs = 60000)
    {
        const auto index = program.waitForEvent ([&] (const juce::var& line)
        {
            // Output that is not a typed session event gives no value here and is skipped.
            const auto event = typedSessionEvent (line);
            return event && event->getProperty ("action", {}).toString() == action;
        }, timeoutMs, from);
        if (! index)
            return std::nullopt;
        // Moves past the match, so a second wait for the same action finds a later event. A
        // timeout leaves `from` where it was.
        from = *index + 1;
        return typedSessionEvent (program.events()[*index]);
    }

    ProgramProcess program;
    // Index of the first program event that no wait has used up yet.
    size_t from = 0;
    // Stays 0 unless the status said the server is running.
    int port = 0;
    // The status's token, which the peers present as their access code.
    std::string code;
};

// A peer script under node; its stdout lines are JSON reports.
std::unique_ptr<ProgramProcess> startPeer (const juce::String& script, std::vector<std::string> arguments)
{
    const auto node = platform::findExecutableInPath ("node");
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void. The process is still started after a failure here.
    EXPECT_TRUE (node.existsAsFile()) << "node is not installed (scripts/setup.sh)";
    EXPECT_TRUE (sourceFile ("tests/webpeer/node_modules/ws").isDirectory()) << "npm ws is missing (scripts/setup-peer.sh)";
    // Node takes the script's path first and passes what follows to the script.
    arguments.insert (arguments.begin(), sourceFile ("tests/net/session/peer/" + script).getFullPathName().toStdString());
    return std::make_unique<ProgramProcess> (arguments, node.getFullPathName().toStdString());
}

// Waits for the report of `step` (or an error report) and returns it.
juce::var reportOf (ProgramProcess& peer, const juce::String& step, int timeoutMs = 180000)
{
    // An error report ends the wait early, so a failed peer shows its own message instead of using
    // up the three minutes. The result may therefore be a different step from the one asked for,
    // which is why tests compare "step" before they rely on the other fields.
    const auto index = peer.waitForEvent ([&] (const juce::var& v)
    {
        const auto s = v.getProperty ("step", {}).toString();
        return s == step || s == "error";
    }, timeoutMs);
    // After a timeout the empty value has no properties, so callers read their defaults and fail
    // on a comparison.
    if (! index)
        return {};
    return peer.events()[*index];
}

// A missing key and an empty value both come back as an empty string.
juce::String text (const juce::var& report, const char* key)
{
    return report.getProperty (key, {}).toString();
}
} // namespace

TEST (SessionServerPeers, ChordTextFunctionsOfTheShippedPage)
{
    auto peer = startPeer ("chord-text.test.js", { sourceFile ("net/session/pages/chord-viewer.html").getFullPathName().toStdString() });
    // No value means the script was still running after 30 s, so this must be asserted before the
    // status is read.
    const auto status = peer->waitForExit (30000);
    ASSERT_TRUE (status.has_value());
    EXPECT_EQ (*status, 0) << peer->stderrText();
    // With position 0, rfind looks at the start of the line only, and gives 0 exactly when the
    // line begins with "ok ".
    for (const auto& line : peer->lines())
        EXPECT_EQ (line.rfind ("ok ", 0), 0u) << line;
}

TEST (SessionServerPeers, WsDevicesHandshakeCommandPingCapacityAndClose)
{
    RunningServer server;
    ASSERT_NE (server.port, 0) << server.program.stderrText();
    auto peer = startPeer ("devices.ws.js", { std::to_string (server.port), server.code });

    ASSERT_EQ (text (reportOf (*peer, "identified"), "step"), "identified") << peer->stderrText();
    const auto request = server.waitFor ("SESSION_CLIENT_REQUEST");
    ASSERT_TRUE (request.has_value());
    EXPECT_EQ (request->getProperty ("requestedRole", {}).toString(), "controller");
    const auto id = request->getProperty ("clientId", {}).toString();
    server.program.send (makeObject ({ { "action", "SESSION_APPROVE_CLIENT" }, { "clientId", id }, { "approved", true } }));
    // The whole message is compared as raw text, so member order and spacing count too.
    EXPECT_EQ (text (reportOf (*peer, "approved"), "text"), R"({"type":"APPROVED","role":"controller"})");

    const auto command = server.waitFor ("SESSION_REMOTE_COMMAND");
    ASSERT_TRUE (command.has_value());
    server.program.send (makeObject ({ { "action", "SESSION_COMMAND_RESULT" }, { "clientId", id }, { "commandId", "n1" }, { "success", false }, { "error", "busy" } }));
    // "Am7 G/B " is 8 characters, so 9,000 copies make 72,000 bytes. That is past the 65,535 a
    // 16-bit WebSocket length can state.
    server.program.send (makeObject ({ { "action", "SESSION_BROADCAST_SECTION" }, { "payload", makeObject ({ { "chordLyrics", juce::String::repeatedString ("Am7 G/B ", 9000) } }) } }));
    const auto answers = reportOf (*peer, "answers");
    EXPECT_EQ (platform::toCompactJson (answers.getProperty ("result", {})), R"({"type":"COMMAND_RESULT","commandId":"n1","success":false,"error":"busy"})");
    // Strictly more than 72,000, since the JSON around the text adds bytes of its own.
    EXPECT_GT ((int) answers.getProperty ("sectionBytes", 0), 72000); // the 64-bit length form
    EXPECT_EQ (text (answers, "sectionType"), "SECTION");

    // A WebSocket pong has to carry back the payload of its ping.
    EXPECT_EQ (text (reportOf (*peer, "pong"), "payload"), "hello");
    const auto capacity = reportOf (*peer, "capacity");
    EXPECT_EQ ((int) capacity.getProperty ("open", 0), 16) << platform::toCompactJson (capacity);
    // Only requires that the link did not open; the form the refusal takes on the peer's side is
    // left free.
    EXPECT_NE (text (capacity, "seventeenth"), "opened");

    peer->send (std::string ("go"));
    EXPECT_EQ ((int) reportOf (*peer, "closed").getProperty ("code", 0), 1000) << peer->stderrText();
    // Comparing with an optional makes a timeout fail as well, because an empty optional equals no
    // exit status.
    EXPECT_EQ (peer->waitForExit (20000), std::optional<int> (0));
}

TEST (SessionServerPeers, BuiltInPagesInChromium)
{
    RunningServer server;
    ASSERT_NE (server.port, 0) << server.program.stderrText();
    auto peer = startPeer ("viewer.chromium.js", { std::to_string (server.port), server.code });

    const auto access = reportOf (*peer, "accessPage");
    ASSERT_EQ (text (access, "step"), "accessPage") << platform::toCompactJson (access) << peer->stderrText();
    EXPECT_EQ (text (access, "title"), juce::String::fromUTF8 ("Quorvelle — Codigo requerido"));
    EXPECT_EQ (text (access, "lang"), "es");
    EXPECT_TRUE (text (access, "text").contains ("Pide el codigo de acceso de 6 caracteres al dispositivo host de Quorvelle."));
    // The default of -1 keeps a report without this key from passing as a page with no scripts.
    EXPECT_EQ ((int) access.getProperty ("scripts", -1), 0);

    const auto connected = reportOf (*peer, "connected");
    ASSERT_EQ (text (connected, "step"), "connected") << platform::toCompactJson (connected);
    EXPECT_TRUE (text (connected, "waiting").contains ("Esperando datos de la sesion..."));
    EXPECT_EQ (text (connected, "dot"), "rgb(16, 185, 129)");
    // The page is already connected and showing its waiting text by now; the request still needs
    // the operator's approval.
    const auto request = server.waitFor ("SESSION_CLIENT_REQUEST");
    ASSERT_TRUE (request.has_value());
    EXPECT_EQ (request->getProperty ("clientName", {}).toString(), "WebViewer");
    EXPECT_EQ (request->getProperty ("requestedRole", {}).toString(), "viewer");
    const auto id = request->getProperty ("clientId", {}).toString();

    server.program.send (makeObject ({ { "action", "SESSION_APPROVE_CLIENT" }, { "clientId", id }, { "approved", true } }));
    // Each line tests one rule of the page. The first is all chords and gives the single chord
    // line. The second mixes the chord "Am7" with lyrics, and wraps "suave" between U+2060 and
    // U+2061, which mark it as an indication. The third holds markup that must appear as plain
    // text.
    const auto chords = juce::String::fromUTF8 ("Am7 | G/B C\nAm7 hola \xe2\x81\xa0" "suave\xe2\x81\xa1\n<b>no</b>");
    server.program.send (makeObject ({ { "action", "SESSION_BROADCAST_SECTION" },
                                       { "payload", makeObject ({ { "songTitle", juce::String::fromUTF8 ("Canción") }, { "songKey", "Am" }, { "bpm", 96.4 },
                                                                  { "sectionName", "Coro" }, { "sectionType", "chorus" }, { "sectionColor", "#ff0000" },
                                                                  { "sectionNotes", "Suave" }, { "chordLyrics", chords },
                                                                  { "nextSectionName", "Puente" }, { "nextChordLyrics", "F G" } }) } }));
    peer->send (std::string ("section"));
    const auto section = reportOf (*peer, "section");
    ASSERT_EQ (text (section, "step"), "section") << platform::toCompactJson (section);
    EXPECT_EQ (text (section, "title"), juce::String::fromUTF8 ("Canción"));
    // The name was sent as "Coro"; the page shows it in capitals.
    EXPECT_EQ (text (section, "name"), "CORO");
    EXPECT_EQ (text (section, "type"), "chorus");
    // The colour sent as #ff0000 is read back in the rgb() form.
    EXPECT_EQ (text (section, "badge"), "rgb(255, 0, 0)");
    EXPECT_EQ (text (section, "notes"), "Suave");
    EXPECT_TRUE ((bool) section.getProperty ("notesShown", false));
    EXPECT_EQ (text (section, "key"), "Key: Am");
    // The tempo was sent as 96.4 and is shown as a whole number.
    EXPECT_EQ (text (section, "bpm"), "96");
    EXPECT_EQ ((int) section.getProperty ("chordLines", 0), 1);
    EXPECT_EQ (platform::toCompactJson (section.getProperty ("lyricChords", {})), R"(["Am7"])");
    EXPECT_EQ (platform::toCompactJson (section.getProperty ("indications", {})), R"(["suave"])");
    EXPECT_TRUE ((bool) section.getProperty ("markupAsText", false));
    EXPECT_EQ (text (section, "next"), "Siguiente: Puente");
    EXPECT_TRUE ((bool) section.getProperty ("waitingHidden", false));

    // Carries only a title and a tempo; a changed title proves that the page took this message
    // over the earlier section.
    server.program.send (makeObject ({ { "action", "SESSION_BROADCAST_TRANSPORT" }, { "payload", makeObject ({ { "songTitle", "Otra" }, { "bpm", 120.6 } }) } }));
    peer->send (std::string ("transport"));
    EXPECT_EQ (text (reportOf (*peer, "transport"), "title"), "Otra");

    server.program.send (makeObject ({ { "action", "SESSION_KICK_CLIENT" }, { "clientId", id } }));
    peer->send (std::string ("kicked"));
    EXPECT_EQ (text (reportOf (*peer, "kicked"), "dot"), "rgb(239, 68, 68)");

    // About 3 s later the page asks again.
    const auto again = server.waitFor ("SESSION_CLIENT_REQUEST");
    // The first wait already moved past the original request, so this one can only be a new
    // request.
    ASSERT_TRUE (again.has_value());
    // The returning page is a new client to the server, so approving or kicking it would need this
    // new id.
    EXPECT_NE (again->getProperty ("clientId", {}).toString(), id);
    peer->send (std::string ("done"));
    const auto done = reportOf (*peer, "done");
    EXPECT_EQ (platform::toCompactJson (done.getProperty ("errors", {})), "[]");
    EXPECT_EQ (peer->waitForExit (20000), std::optional<int> (0)) << peer->stderrText();
}

TEST (SessionServerPeers, AnAdmittedViewerThatHearsNothingReconnects)
{
    auto peer = startPeer ("watchdog.chromium.js", { sourceFile ("net/session/pages/chord-viewer.html").getFullPathName().toStdString() });
    const auto done = reportOf (*peer, "done", 90000);
    ASSERT_EQ (text (done, "step"), "done") << platform::toCompactJson (done) << peer->stderrText();
    EXPECT_EQ (text (done, "firstUrl"), "/?name=WebViewer&role=viewer&token=ABC234");
    // Both times have lower bounds only: a busy machine can make them longer. The 2,900 leaves a
    // little slack below the page's pause of about 3 s.
    EXPECT_GE ((int) done.getProperty ("closedAfterMs", 0), 8000);
    EXPECT_GE ((int) done.getProperty ("reconnectedAfterMs", 0), 2900);
    EXPECT_EQ (platform::toCompactJson (done.getProperty ("errors", {})), "[]");
}

// A viewer page from a dist folder, opened with the code in Chromium while 127.0.0.2 and 127.0.0.3
// hold every other place of the server (asking for a large file, never reading it, and taking
// again every place that comes free): every script and style sheet the page asks for arrives,
// through the cookie that the page's answer set and that the page cannot read.
TEST (SessionServerPeers, ADistPageLoadsEveryFileWhileOtherAddressesHoldEveryPlace)
{
    // The real binary hard-linked into a tree of the test's own (inside the build folder: a hard
    // link cannot cross file systems), with the dist folder beside it.
    const auto tree = juce::File (juce::String (ProgramProcess::programPath())).getParentDirectory().getChildFile ("session-peer-dist-" + juce::String (::getpid()));
    // Declared before the server and the peer, so it is destroyed after them and the tree is
    // deleted once they have gone. It also runs when an ASSERT leaves the test early.
    struct Cleanup
    {
        juce::File folder;
        ~Cleanup() { folder.deleteRecursively(); }
    } cleanup { tree };
    const auto program = tree.getChildFile ("bin/quorvelle");
    const auto dist = tree.getChildFile ("bin/dist");
    // Creates "bin" on the way, which the hard link below needs, since link() makes no folders.
    ASSERT_TRUE (dist.getChildFile ("assets").createDirectory());
    ASSERT_EQ (::link (ProgramProcess::programPath().c_str(), program.getFullPathName().toRawUTF8()), 0) << strerror (errno);
    constexpr int parts = 6;
    juce::String page = "<!doctype html><html><head><link rel=\"stylesheet\" href=\"assets/style.css\">";
    for (int i = 0; i < parts; ++i)
    {
        page << "<script src=\"assets/part" << i << ".js\"></script>";
        // Each script adds one to a counter on the page, so the final count shows how many really
        // ran. The padding grows by 4,000 characters a file, from none in part 0 to 20,000 in part
        // 5.
        ASSERT_TRUE (dist.getChildFile ("assets/part" + juce::String (i) + ".js").replaceWithText ("window.partsRun = (window.partsRun || 0) + 1; /*" + juce::String::repeatedString ("x", 4000 * i) + "*/"));
    }
    ASSERT_TRUE (dist.getChildFile ("viewer.html").replaceWithText (page + "</head><body>viewer</body></html>"));
    // An unusual colour, so that seeing it on the page proves this sheet was applied.
    ASSERT_TRUE (dist.getChildFile ("assets/style.css").replaceWithText ("body { color: rgb(1, 2, 3); }"));
    const std::string large ((size_t) 10 << 20, 'x'); // more than the kernel buffers of a connection hold
    ASSERT_TRUE (dist.getChildFile ("assets/large.bin").replaceWithData (large.data(), large.size()));

    // Started from the linked path, and only after the dist folder is complete.
    RunningServer server (program.getFullPathName().toStdString());
    ASSERT_NE (server.port, 0) << server.program.stderrText();

    auto peer = startPeer ("files.chromium.js", { std::to_string (server.port), server.code });
    // The browser must be up before the holders start, so that only the page load itself competes
    // for places.
    ASSERT_EQ (text (reportOf (*peer, "ready"), "step"), "ready") << peer->stderrText();

    std::atomic<bool> stopping { false };
    // Counts places ever taken and never goes down, so it can pass the number held at one moment.
    std::atomic<int> held { 0 };
    std::thread holders ([&]
    {
        // Keeps the holders' connections open until the thread ends; dropping one would give its
        // place back.
        std::vector<std::unique_ptr<SourcedConnection>> open;
        while (! stopping)
        {
            bool placeTaken = false;
            for (const auto* from : { "127.0.0.2", "127.0.0.3" })
            {
                auto holder = std::make_unique<SourcedConnection> (from, server.port);
                // An answer's head shows that the server has given this connection a place.
                // Without one within 2 s, the connection is dropped and the other address tried.
                if (holder->send (getRequest ("/assets/large.bin")) && holder->readHead (2000).rfind ("HTTP/1.1 200 OK", 0) == 0)
                {
                    open.push_back (std::move (holder));
                    ++held;
                    placeTaken = true;
                    // Starts again from the first address, so the second is used only when the
                    // first gets no further place.
                    break;
                }
            }
            // Pauses only when neither address got a place; after a success the next attempt
            // follows at once.
            if (! placeTaken)
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    });
    // Ends the thread on every way out, early ASSERT returns included, because destroying a
    // std::thread that is still joinable terminates the program. It is declared after the flag and
    // the thread, so both still exist when it runs.
    struct Join
    {
        std::atomic<bool>& stopping;
        std::thread& thread;
        ~Join()
        {
            // Must come before the join, or the loop would never end and the join would wait for
            // ever.
            stopping = true;
            thread.join();
        }
    } join { stopping, holders };

    // Every place a request without code or cookie can have is held (those the holders ask for
    // meanwhile wait for a place).
    ASSERT_TRUE (waitUntil ([&] { return held.load() >= 8; }, 60000));

    peer->send (std::string ("load"));
    const auto loaded = reportOf (*peer, "loaded");
    ASSERT_EQ (text (loaded, "step"), "loaded") << platform::toCompactJson (loaded) << peer->stderrText();
    // All six scripts ran; -1 stands for a report without the count.
    EXPECT_EQ ((int) loaded.getProperty ("scripts", -1), parts);
    EXPECT_EQ (text (loaded, "color"), "rgb(1, 2, 3)");
    EXPECT_EQ (text (loaded, "cookie"), "") << "the cookie is HttpOnly";
    EXPECT_EQ (platform::toCompactJson (loaded.getProperty ("errors", {})), "[]");
    EXPECT_EQ (peer->waitForExit (20000), std::optional<int> (0)) << peer->stderrText();
}
} // namespace quorvelle::test
