// The band session server through the whole program: actions on stdin, events decoded from the
// typed lines on stdout, devices over real sockets on 127.0.0.1.
#include "PidsGroup.h"
#include "SessionServerProgram.h"

#include "platform/FrontEndHost.h"
#include "tests/support/LoopbackClients.h"
#include "tests/support/PeakMemory.h"
#include "tests/support/UnfinishedHeads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvelle::test
{
TEST (SessionServerProgram, StartRestartAndRefusedPorts)
{
    ProgramProcess program;
    Session session (program);
    const auto status = session.start();
    ASSERT_TRUE (status.has_value()) << program.stderrText();
    EXPECT_TRUE ((bool) status->getProperty ("running", false));
    EXPECT_EQ (session.port, 8765);
    EXPECT_EQ (status->getProperty ("ip", {}).toString(), "127.0.0.1");
    EXPECT_EQ (status->getProperty ("mode", {}).toString(), "teleprompter");
    ASSERT_EQ (session.code.size(), 6u);
    for (auto c : session.code)
        EXPECT_NE (juce::String ("ABCDEFGHJKMNPQRSTUVWXYZ23456789").indexOfChar ((juce::juce_wchar) c), -1);

    const auto firstCode = session.code;
    const auto stopped = session.start (makeObject ({ { "action", "SESSION_START_SERVER" }, { "port", 8765 }, { "mode", "stage" } }));
    ASSERT_TRUE (stopped.has_value());
    EXPECT_FALSE ((bool) stopped->getProperty ("running", true));
    const auto restarted = session.waitFor ("SESSION_SERVER_STATUS");
    ASSERT_TRUE (restarted.has_value());
    EXPECT_TRUE ((bool) restarted->getProperty ("running", false));
    EXPECT_EQ (restarted->getProperty ("mode", {}).toString(), "stage");
    EXPECT_NE (restarted->getProperty ("token", {}).toString().toStdString(), firstCode);

    // The running server holds 8765: a start elsewhere first stops it, so hold a port ourselves.
    juce::StreamingSocket holder;
    ASSERT_TRUE (holder.createListener (0, "0.0.0.0"));
    for (int port : { holder.getBoundPort(), 0, 70000 })
    {
        SCOPED_TRACE (port);
        program.send (makeObject ({ { "action", "SESSION_START_SERVER" }, { "port", port } }));
        const auto failed = session.waitFor ("SESSION_SERVER_STATUS", [] (const juce::var& v) { return v.getProperty ("port", {}).toString() == "0"; });
        ASSERT_TRUE (failed.has_value());
        EXPECT_EQ (platform::toCompactJson (*failed), R"({"action":"SESSION_SERVER_STATUS","running":false,"port":0,"ip":"","mode":"","token":""})");
        EXPECT_TRUE (program.waitForStderr ("[SessionServer] Failed to bind to port " + std::to_string (port), 5000));
    }
    program.send (makeObject ({ { "action", "SESSION_STOP_SERVER" } }));
    const auto stop = session.waitFor ("SESSION_SERVER_STATUS");
    ASSERT_TRUE (stop.has_value());
    EXPECT_FALSE ((bool) stop->getProperty ("running", true));
}

TEST (SessionServerProgram, DevicesJoinFollowAndCommand)
{
    ProgramProcess program;
    Session session (program);
    ASSERT_TRUE (session.start().has_value()) << program.stderrText();
    ASSERT_FALSE (session.code.empty());

    WsTestClient controller, viewer;
    ASSERT_EQ (controller.open (session.port, "/?token=" + session.code), 101);
    controller.send (R"({"type":"IDENTIFY","name":"Ana","role":"controller"})");
    const auto request = session.waitFor ("SESSION_CLIENT_REQUEST");
    ASSERT_TRUE (request.has_value());
    EXPECT_EQ (request->getProperty ("clientName", {}).toString(), "Ana");
    EXPECT_EQ (request->getProperty ("requestedRole", {}).toString(), "controller");
    const auto id = request->getProperty ("clientId", {}).toString();

    ASSERT_EQ (viewer.open (session.port, "/?token=" + session.code + "&name=Luis"), 101);
    viewer.send (R"({"type":"IDENTIFY","name":"Luis"})");
    const auto viewerId = session.waitFor ("SESSION_CLIENT_REQUEST")->getProperty ("clientId", {}).toString();

    // A result reaches a device that is not admitted; an empty error gives no key.
    program.send (makeObject ({ { "action", "SESSION_COMMAND_RESULT" }, { "clientId", id }, { "commandId", "c0" }, { "success", true }, { "error", "" } }));
    const auto result = controller.nextText();
    ASSERT_TRUE (result.has_value());
    EXPECT_NE (result->find ("\r\n"), std::string::npos); // the framework's multi-line JSON
    EXPECT_EQ (platform::toCompactJson (juce::JSON::parse (juce::String::fromUTF8 (result->c_str()))), R"({"type":"COMMAND_RESULT","commandId":"c0","success":true})");

    // Broadcasts skip devices that are not admitted; notifications need both fields.
    program.send (makeObject ({ { "action", "SESSION_BROADCAST_SECTION" }, { "payload", makeObject ({ { "sectionName", "Coro" } }) } }));
    program.send (makeObject ({ { "action", "SESSION_NOTIFY_CLIENT" }, { "clientId", id }, { "notifyType", "" } }));
    program.send (makeObject ({ { "action", "SESSION_APPROVE_CLIENT" }, { "clientId", id }, { "approved", true } }));
    EXPECT_EQ (controller.nextText(), R"({"type":"APPROVED","role":"controller"})");
    const auto connected = session.waitFor ("SESSION_CLIENT_CONNECTED");
    ASSERT_TRUE (connected.has_value());
    EXPECT_EQ (platform::toCompactJson (*connected), R"({"action":"SESSION_CLIENT_CONNECTED","clientId":")" + id.toStdString() + R"(","clientName":"Ana","clientRole":"controller"})");

    const auto section = makeObject ({ { "songTitle", juce::String::fromUTF8 ("Canción") }, { "bpm", 96.5 }, { "nested", juce::Array<juce::var> { 1, "two" } } });
    program.send (makeObject ({ { "action", "SESSION_BROADCAST_SECTION" }, { "payload", section } }));
    program.send (makeObject ({ { "action", "SESSION_BROADCAST_TRANSPORT" }, { "payload", 3 } }));
    program.send (makeObject ({ { "action", "SESSION_BROADCAST_RAW" }, { "raw", "not json {" } }));
    program.send (makeObject ({ { "action", "SESSION_NOTIFY_CLIENT" }, { "clientId", id }, { "notifyType", "PING_ME" } }));
    const auto sectionText = controller.nextText();
    ASSERT_TRUE (sectionText.has_value());
    const auto sectionMessage = juce::JSON::parse (juce::String::fromUTF8 (sectionText->c_str()));
    EXPECT_EQ (sectionMessage.getProperty ("type", {}).toString(), "SECTION");
    for (const auto* key : { "songTitle", "bpm", "nested" })
        EXPECT_EQ (platform::toCompactJson (sectionMessage["data"][key]), platform::toCompactJson (section[key])) << key;
    EXPECT_EQ (platform::toCompactJson (juce::JSON::parse (juce::String::fromUTF8 (controller.nextText()->c_str()))), R"({"type":"TRANSPORT","data":3})");
    EXPECT_EQ (controller.nextText(), "not json {");
    EXPECT_EQ (platform::toCompactJson (juce::JSON::parse (juce::String::fromUTF8 (controller.nextText()->c_str()))), R"({"type":"PING_ME"})");

    controller.send (R"({"type":"COMMAND","commandId":"k9","command":{"op":"seek","to":12.5}})");
    const auto command = session.waitFor ("SESSION_REMOTE_COMMAND");
    ASSERT_TRUE (command.has_value());
    EXPECT_EQ (command->getProperty ("commandId", {}).toString(), "k9");
    EXPECT_EQ (platform::toCompactJson (juce::JSON::parse (command->getProperty ("command", {}).toString())), R"({"op":"seek","to":12.5})");

    // The viewer saw none of it; a vanishing device leaves the program running.
    viewer.close();
    EXPECT_TRUE (session.waitFor ("SESSION_CLIENT_DISCONNECTED", [&] (const juce::var& v) { return v.getProperty ("clientId", {}).toString() == viewerId; }));

    program.send (makeObject ({ { "action", "SESSION_KICK_CLIENT" }, { "clientId", id } }));
    EXPECT_EQ (controller.nextText(), R"({"type":"KICKED"})");
    EXPECT_TRUE (controller.waitUntilClosed());
    EXPECT_TRUE (session.waitFor ("SESSION_CLIENT_DISCONNECTED", [&] (const juce::var& v) { return v.getProperty ("clientId", {}).toString() == id; }));
    EXPECT_TRUE (program.isRunning());
}

// The viewer's files beside the executable: the real binary hard-linked into a temporary tree.
TEST (SessionServerProgram, ServesTheDistFolderBesideTheExecutable)
{
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto& tree = installed.tree;
    const auto& program = installed.program;
    const auto& dist = installed.dist;
    dist.getChildFile ("viewer.html").replaceWithText ("<html>dist viewer</html>");
    dist.getChildFile ("index.html").replaceWithText ("<html>not this one</html>");
    dist.getChildFile ("assets/x.js").replaceWithText ("console.log(1);");
    dist.getChildFile ("style.css").replaceWithText ("body{}");
    dist.getChildFile ("favicon.ico").replaceWithText ("ico");
    ASSERT_TRUE (dist.getChildFile ("folder").createDirectory());
    tree.getChildFile ("secret.txt").replaceWithText ("secret");
    ASSERT_EQ (::symlink (tree.getChildFile ("secret.txt").getFullPathName().toRawUTF8(), dist.getChildFile ("out.txt").getFullPathName().toRawUTF8()), 0);
    // Hidden files are never part of a viewer, whatever leads to them.
    dist.getChildFile (".hidden").replaceWithText ("hidden");
    dist.getChildFile ("assets/.env").replaceWithText ("KEY=1");
    ASSERT_TRUE (dist.getChildFile (".git").createDirectory());
    dist.getChildFile (".git/config").replaceWithText ("[core]");
    ASSERT_EQ (::symlink (dist.getChildFile (".hidden").getFullPathName().toRawUTF8(), dist.getChildFile ("plain.txt").getFullPathName().toRawUTF8()), 0);
    std::string big (9 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = (char) (i % 251);
    ASSERT_TRUE (dist.getChildFile ("big.bin").replaceWithData (big.data(), big.size()));

    ProgramProcess process ({ "--bridge-stdio" }, program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();
    const auto get = [&] (const std::string& target) { return httpExchange (session.port, getRequest (target)); };

    const struct { std::string target, head; } files[] = {
        { "/assets/x.js", "Content-Type: text/javascript; charset=utf-8\r\nContent-Length: 15\r\nCache-Control: public, max-age=31536000, immutable\r\nConnection: close\r\n\r\nconsole.log(1);" },
        { "/style.css", "Content-Type: text/css; charset=utf-8\r\nContent-Length: 6\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\nbody{}" },
        { "/favicon.ico", "Content-Type: image/x-icon\r\nContent-Length: 3\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\nico" },
        { "/index.html?token=" + session.code, "Content-Type: text/html; charset=utf-8\r\nContent-Length: 24\r\nCache-Control: no-store\r\nConnection: close\r\n"
                                               "Set-Cookie: quorvelle_session=@COOKIE@; Path=/; HttpOnly; SameSite=Strict\r\n\r\n<html>dist viewer</html>" },
    };
    // The answer to the right code sets a cookie of 32 random hexadecimal digits.
    const auto withoutCookieValue = [] (std::string answer)
    {
        const std::string name = "Set-Cookie: quorvelle_session=";
        const auto at = answer.find (name);
        if (at != std::string::npos && answer.size() >= at + name.size() + 32
            && answer.substr (at + name.size(), 32).find_first_not_of ("0123456789abcdef") == std::string::npos)
            answer.replace (at + name.size(), 32, "@COOKIE@");
        return answer;
    };
    for (const auto& f : files)
    {
        SCOPED_TRACE (f.target);
        EXPECT_EQ (withoutCookieValue (get (f.target)), "HTTP/1.1 200 OK\r\n" + f.head);
    }
    for (const auto* target : { "/../secret.txt", "/assets/..x.js", "/folder", "/out.txt", "/missing.js", "//etc/hostname", "/.hidden", "/assets/.env",
                                "/.git/config", "/plain.txt" })
    {
        SCOPED_TRACE (target);
        EXPECT_EQ (get (target), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    EXPECT_EQ (statusLine (get ("/")), "HTTP/1.1 401 Unauthorized");

    const auto whole = get ("/big.bin");
    const auto bodyStart = whole.find ("\r\n\r\n");
    ASSERT_NE (bodyStart, std::string::npos);
    EXPECT_EQ (whole.size() - bodyStart - 4, big.size());
    EXPECT_TRUE (whole.compare (bodyStart + 4, std::string::npos, big) == 0);
}

// Slow readers of a 20 MB file, one per address, each hold a piece of it in the program rather
// than the whole: the program grows by far less than the readers times the file.
TEST (SessionServerProgram, SlowReadersOfALargeFileCostThePieceTheyAreSent)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    installed.dist.getChildFile ("viewer.html").replaceWithText ("<html>viewer</html>");
    constexpr int fileMiB = 20;
    const auto large = fileBytes ((size_t) fileMiB << 20, 5);
    ASSERT_TRUE (installed.dist.getChildFile ("assets/large.bin").replaceWithData (large.data(), large.size()));
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();
    // One answer first, so what the program's first answer sets up is not counted, and what the
    // program still sets up after its start neither: the baseline is taken once its size holds.
    EXPECT_EQ (statusLine (httpExchange (session.port, getRequest ("/viewer.html"))), "HTTP/1.1 401 Unauthorized");
    int64_t residentBeforeKb = processStatusKb ("VmRSS", process.processId());
    eventually ([&]
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (250));
        const auto before = std::exchange (residentBeforeKb, processStatusKb ("VmRSS", process.processId()));
        return std::abs (residentBeforeKb - before) < 256;
    });
    ASSERT_GT (residentBeforeKb, 0);
    SlowFileReaders readers;
    constexpr int count = 8; // the places open to requests without code or cookie, one per address
    for (int i = 0; i < count; ++i)
        readers.open (("127.0.4." + std::to_string (i + 1)).c_str(), session.port, getRequest ("/assets/large.bin"));
    ASSERT_TRUE (eventually ([&] { return readers.everyOneBegun(); }));
    const auto grownMiB = (double) (processStatusKb ("VmRSS", process.processId()) - residentBeforeKb) / 1024.0;
    std::cout << count << " readers of a " << fileMiB << " MB file: the program's resident memory grew by " << grownMiB << " MiB" << std::endl;
    EXPECT_LT (grownMiB, count * fileMiB / 4.0);
    readers.stop();
}

// A phone on a slow link reads a 2 MB script, far larger than what the kernel buffers between it
// and the program: the answer takes some 40 seconds, and arrives whole.
TEST (SessionServerProgram, ASlowButSteadyPhoneGetsTheWholeScript)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    installed.dist.getChildFile ("viewer.html").replaceWithText ("<html>viewer</html>");
    const auto script = fileBytes (2 * 1024 * 1024, 0);
    ASSERT_TRUE (installed.dist.getChildFile ("assets/viewer.js").replaceWithData (script.data(), script.size()));

    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    // 50 KB a second, 5 KB every 100 ms, until the program closes.
    const auto answer = exchangeAtPace (connectPhone ("127.0.0.1", session.port), getRequest ("/assets/viewer.js"), 5120);
    EXPECT_EQ (statusLine (answer), "HTTP/1.1 200 OK");
    EXPECT_EQ (bodyOf (answer).size(), script.size());
    EXPECT_TRUE (bodyOf (answer) == script);
}

// Fifteen wrong codes lock their address out. Until the lock-out ends no request of it is
// answered, the right code included, and each is counted; a phone of that address let in before
// still loads its files with its cookie, and other addresses are not held. After the lock-out the
// right code opens the page again. The lock-out lasts 30 s: the test waits it out.
TEST (SessionServerProgram, ALockedOutAddressLearnsNothingUntilItsLockOutEnds)
{
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    installed.dist.getChildFile ("viewer.html").replaceWithText ("<html>viewer</html>");
    const auto script = fileBytes (40000, 1);
    ASSERT_TRUE (installed.dist.getChildFile ("assets/app.js").replaceWithData (script.data(), script.size()));
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();
    const char* const guesser = "127.0.0.2";
    const auto from = [&] (const char* source, const std::string& target, const std::string& headers = {})
    { return httpExchangeFrom (source, session.port, getRequest (target, headers)); };

    const auto cookie = cookieFrom (from (guesser, "/?token=" + session.code));
    ASSERT_FALSE (cookie.empty());
    for (int i = 0; i < 15; ++i)
        ASSERT_EQ (statusLine (from (guesser, "/?token=WRONG" + std::to_string (i))), "HTTP/1.1 401 Unauthorized") << i;
    ASSERT_TRUE (process.waitForStderr ("[SessionServer] Token brute-force -> cooldown 30s", 10000));

    int refused = 0;
    const auto refusedUnanswered = [&] (const std::string& answer) { refused += answer.empty() ? 1 : 0; return answer.empty(); };
    EXPECT_TRUE (refusedUnanswered (from (guesser, "/?token=WRONGX")));
    EXPECT_TRUE (refusedUnanswered (from (guesser, "/?token=" + session.code)));
    EXPECT_TRUE (refusedUnanswered (from (guesser, "/?token=" + session.code, WsTestClient::defaultHeaders())));
    const auto file = from (guesser, "/assets/app.js", cookie);
    EXPECT_EQ (statusLine (file), "HTTP/1.1 200 OK");
    EXPECT_TRUE (bodyOf (file) == script);
    EXPECT_EQ (statusLine (from ("127.0.0.3", "/?token=" + session.code)), "HTTP/1.1 200 OK");
    EXPECT_TRUE (process.waitForStderr ("[SessionServer] Locked out 127.0.0.2: its requests are closed unanswered until the lock-out ends", 10000));

    // The right code, every 250 ms, until it is answered (the lock-out lasts 30 s).
    std::string page;
    for (int attempt = 0; attempt < 400 && page.empty(); ++attempt)
    {
        page = from (guesser, "/?token=" + session.code);
        if (refusedUnanswered (page))
            std::this_thread::sleep_for (std::chrono::milliseconds (250));
    }
    EXPECT_EQ (statusLine (page), "HTTP/1.1 200 OK");
    EXPECT_EQ (bodyOf (page), "<html>viewer</html>");
    EXPECT_TRUE (process.waitForStderr ("[SessionServer] Lock-out of 127.0.0.2 ended: " + std::to_string (refused) + " requests refused during it", 10000))
        << process.stderrText();
}

// Four phones join at once, each on its own address reading at 50 KB/s: each asks for its page with
// the code, then for its six files with the cookie and for its WebSocket, all together. Each file
// takes 11 to 20 s at that pace: more requests than places, those that find none wait for one,
// no answer moving at a phone's pace is cut however long it lasts, and every phone gets every file.
TEST (SessionServerProgram, FourPhonesJoiningTogetherGetEveryFile)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed);
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    const auto phones = fourPhonesJoin (session.port, session.code, viewer);
    expectEveryPhoneWhole (phones, viewer);
    for (const auto& phone : phones)
        EXPECT_EQ (phone.linkAttempts, 1);
    EXPECT_EQ (process.stderrText().find ("to make room"), std::string::npos) << process.stderrText();
}

// Bands of phones, each phone on its own address, each loading its six files at once at a phone's
// pace while it opens its WebSocket: every phone gets every file and its link at the first try,
// and no answer is cut or gives way, however many answers of other phones are under way.
TEST (SessionServerProgram, EightPhonesLoadingTwoMegabyteFilesAt50KBpsGetEveryFile)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed, std::vector<size_t> (6, 2000000)); // 40 s a file
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    const auto phones = bandJoins (session.port, session.code, viewer, Band { .phones = 8, .firstAddress = "127.0.1.1" });
    expectEveryPhoneWhole (phones, viewer);
    for (const auto& phone : phones)
        EXPECT_EQ (phone.linkAttempts, 1);
    EXPECT_EQ (occurrences (process.stderrText(), "to make room"), 0) << process.stderrText();
    EXPECT_EQ (occurrences (process.stderrText(), "stopped taking its answer"), 0) << process.stderrText();
}

TEST (SessionServerProgram, SixteenPhonesLoading400KBFilesAt20KBpsGetEveryFile)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed, std::vector<size_t> (6, 400000)); // 20 s a file
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    const auto phones = bandJoins (session.port, session.code, viewer, Band { .phones = 16, .firstAddress = "127.0.2.1", .bytesPerTenth = 2048 });
    expectEveryPhoneWhole (phones, viewer);
    if (::testing::Test::HasFailure())
        std::cout << process.stderrText();
    for (const auto& phone : phones)
        EXPECT_EQ (phone.linkAttempts, 1);
    EXPECT_EQ (occurrences (process.stderrText(), "to make room"), 0) << process.stderrText();
    EXPECT_EQ (occurrences (process.stderrText(), "stopped taking its answer"), 0) << process.stderrText();
}

TEST (SessionServerProgram, EightPhonesArrivingFiveSecondsApartGetEveryFileAndLink)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed, std::vector<size_t> (6, 2000000)); // 40 s a file
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    std::vector<JoinedPhone> phones;
    {
        const OperatorAdmitsPhones admits (process);
        phones = bandJoins (session.port, session.code, viewer, Band { .phones = 8, .firstAddress = "127.0.3.1", .arrivalGapMs = 5000 });
    }
    expectEveryPhoneWhole (phones, viewer);
    for (size_t p = 0; p < phones.size(); ++p)
    {
        EXPECT_EQ (phones[p].linkAttempts, 1) << p;
        EXPECT_TRUE (phones[p].linkStream != nullptr && ! phones[p].linkStream->waitUntilClosed (200)) << "the link stays: " << p;
    }
    EXPECT_EQ (occurrences (process.stderrText(), "to make room"), 0) << process.stderrText();
}

namespace
{
// Eight phones behind one router (a travel router, a hotspot, a venue's NATed guest Wi-Fi) reach
// the program from one address, each loading its page with the code, then its six files of 2 MB at
// 50 KB/s with the cookie and its link. Every page, file and link comes at the first try: nothing
// is closed for coming from one address, and nothing is turned away.
void aBandBehindOneRouterGetsEverything (int arrivalGapMs)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed, std::vector<size_t> (6, 2000000)); // 40 s a file
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    std::vector<JoinedPhone> phones;
    {
        const OperatorAdmitsPhones admits (process);
        phones = bandJoins (session.port, session.code, viewer, Band { .phones = 8, .firstAddress = "127.0.12.1", .arrivalGapMs = arrivalGapMs, .oneAddress = true });
    }
    expectEveryPhoneWhole (phones, viewer);
    for (size_t p = 0; p < phones.size(); ++p)
        EXPECT_EQ (phones[p].linkAttempts, 1) << p;
    const auto log = process.stderrText();
    for (const auto* closing : { "Rejected connection", "did not arrive", "to make room", "stopped taking its answer", "left before its request" })
        EXPECT_EQ (occurrences (log, closing), 0) << closing << "\n" << log;
    EXPECT_EQ (turnedAwayReported (process), 0);
}
} // namespace

TEST (SessionServerProgram, EightPhonesBehindOneRouterJoiningTogetherGetEveryFileAndLink)
{
    aBandBehindOneRouterGetsEverything (0);
}

TEST (SessionServerProgram, EightPhonesBehindOneRouterArrivingFiveSecondsApartGetEveryFileAndLink)
{
    aBandBehindOneRouterGetsEverything (5000);
}

// Twenty-four requests with the cookie at once from one address, as phones behind one router load
// their pages' files, each a file of 200 KB read at 50 KB/s: each waits its turn and is answered
// whole; and whatever is closed unanswered reaches the operator, every one of them.
TEST (SessionServerProgram, TwentyFourRequestsWithTheCookieFromOneAddressAreAnsweredOrCounted)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed, std::vector<size_t> (6, 200000));
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    const char* const router = "127.0.13.1";
    const auto cookie = cookieFrom (httpExchangeFrom (router, session.port, getRequest ("/?token=" + session.code)));
    ASSERT_FALSE (cookie.empty());
    std::vector<std::string> answers (24);
    std::latch connected ((std::ptrdiff_t) answers.size());
    std::vector<std::thread> requests;
    for (size_t i = 0; i < answers.size(); ++i)
        requests.emplace_back ([&, i]
        {
            const int fd = connectPhone (router, session.port);
            connected.arrive_and_wait(); // every request is sent once all are connected
            answers[i] = exchangeAtPace (fd, getRequest (viewer.files[i % viewer.files.size()].first, cookie), 5120);
        });
    for (auto& request : requests)
        request.join();

    int closedUnanswered = 0;
    for (size_t i = 0; i < answers.size(); ++i)
    {
        if (answers[i].empty())
        {
            ++closedUnanswered;
            continue;
        }
        EXPECT_EQ (statusLine (answers[i]), "HTTP/1.1 200 OK") << i;
        EXPECT_TRUE (bodyOf (answers[i]) == viewer.files[i % viewer.files.size()].second) << i;
    }
    EXPECT_TRUE (eventually ([&] { return turnedAwayReported (process) >= closedUnanswered; }, 30000)) << process.stderrText();
    EXPECT_EQ (turnedAwayReported (process), closedUnanswered) << process.stderrText();
    EXPECT_EQ (closedUnanswered, 0) << "each waits its turn: " << process.stderrText();
}



// A phone on a link of its own loads six files of 600 KB at 50 KB/s. Mid-file its Wi-Fi drops out
// for 8 s, then, on its next visit, for 9 s: every packet is lost both ways, the program's TCP backs
// off and the phone's files take nothing for longer than the stall bound (the phone sees the
// silence); its link is back before TCP's next try, and every file comes whole.
TEST (SessionServerProgram, APhoneWhoseWiFiDropsOutForEightOrNineSecondsKeepsEveryFile)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    PhoneLink link;
    ASSERT_TRUE (link.ready()) << link.failure();
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed, std::vector<size_t> (6, 600000)); // 12 s a file
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    for (const int dropOutMs : { 8000, 9000 })
    {
        SCOPED_TRACE ("a drop-out of " + std::to_string (dropOutMs) + " ms");
        double longestSilenceMs = 0.0;
        const auto answers = phoneOnItsLinkLoads (link, session.port, session.code, viewer, 5120, [&]
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (3000)); // mid-file
            EXPECT_TRUE (link.loseEverything()) << link.failure();
            std::this_thread::sleep_for (std::chrono::milliseconds (dropOutMs));
            EXPECT_TRUE (link.restore());
        }, longestSilenceMs);
        for (size_t i = 0; i < viewer.files.size(); ++i)
        {
            EXPECT_EQ (statusLine (answers[i]), "HTTP/1.1 200 OK") << i;
            EXPECT_TRUE (bodyOf (answers[i]) == viewer.files[i].second) << i;
        }
        EXPECT_GT (longestSilenceMs, (double) dropOutMs) << "the drop-out reached the phone's files";
        std::cout << "a drop-out of " << dropOutMs << " ms: the phone's files waited at most " << longestSilenceMs << " ms for a byte" << std::endl;
    }
    EXPECT_EQ (occurrences (process.stderrText(), "stopped taking its answer"), 0) << process.stderrText();
}

// Phones behind one router (one address), their six files read at 50 KB/s each, while Wi-Fi at the
// edge of its cell drops out twice: one phone 8 s, back 5 s, 9 s; then every phone the same; then
// every phone 8 s, back 7 s, and a fade of 2 s. After the first drop-out the program's TCP backs
// off, so its next try may fall inside the second: the link was back between them and nobody tried
// it. Last, the router's own Wi-Fi drops out 12 s under a band of 8: TCP's next try after the
// link is back is answered. Every file comes whole, and nothing is logged as cut.
TEST (SessionServerProgram, WiFiDroppingOutTwiceAtTheEdgeOfItsCellCutsNoFile)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    PhoneLink link;
    ASSERT_TRUE (link.ready()) << link.failure();
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed, std::vector<size_t> (6, 250000)); // 5 s a file
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    const struct
    {
        const char* name;
        bool everyPhone;
        std::vector<std::pair<int, int>> lostThenBack; // milliseconds
        int phones = 2;
    } cases[] = {
        { "one phone: 8 s, back 5 s, 9 s", false, { { 8000, 5000 }, { 9000, 0 } } },
        { "every phone: 8 s, back 5 s, 9 s", true, { { 8000, 5000 }, { 9000, 0 } } },
        { "every phone: 8 s, back 7 s, a fade of 2 s", true, { { 8000, 7000 }, { 2000, 0 } } },
        // Past the bound for one drop-out: the router's own Wi-Fi gone for all 8 phones, their 48
        // connections tried again together once it is back.
        { "8 phones: every one 12 s at once", true, { { 12000, 0 } }, 8 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const int phones = c.phones;
        std::vector<std::vector<std::string>> answers (phones, std::vector<std::string> (viewer.files.size()));
        std::vector<std::vector<double>> silences (phones, std::vector<double> (viewer.files.size(), 0.0));
        std::vector<int> firstPhonePorts;
        std::vector<std::thread> readers;
        for (int p = 0; p < phones; ++p)
        {
            const auto page = exchangeAtPace (link.connect (session.port), getRequest ("/?token=" + session.code), 65536);
            ASSERT_EQ (statusLine (page), "HTTP/1.1 200 OK");
            const auto cookie = cookieFrom (page);
            for (size_t i = 0; i < viewer.files.size(); ++i)
            {
                const int fd = link.connect (session.port);
                ASSERT_GE (fd, 0);
                sockaddr_in local {};
                socklen_t size = sizeof (local);
                ASSERT_EQ (::getsockname (fd, (sockaddr*) &local, &size), 0);
                if (p == 0)
                    firstPhonePorts.push_back (ntohs (local.sin_port));
                readers.emplace_back ([&, p, i, fd, cookie]
                { answers[(size_t) p][i] = exchangeAtPace (fd, getRequest (viewer.files[i].first, cookie), 5120, false, {}, &silences[(size_t) p][i]); });
            }
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (1500)); // mid-file
        for (const auto& [lostMs, backMs] : c.lostThenBack)
        {
            EXPECT_TRUE (c.everyPhone ? link.loseEverything() : link.loseConnectionsFrom (firstPhonePorts)) << link.failure();
            std::this_thread::sleep_for (std::chrono::milliseconds (lostMs));
            EXPECT_TRUE (link.restore());
            std::this_thread::sleep_for (std::chrono::milliseconds (backMs));
        }
        for (auto& reader : readers)
            reader.join();
        double longestSilenceMs = 0.0;
        for (int p = 0; p < phones; ++p)
            for (size_t i = 0; i < viewer.files.size(); ++i)
            {
                SCOPED_TRACE ("phone " + std::to_string (p) + ", " + viewer.files[i].first);
                EXPECT_EQ (statusLine (answers[(size_t) p][i]), "HTTP/1.1 200 OK");
                EXPECT_TRUE (bodyOf (answers[(size_t) p][i]) == viewer.files[i].second) << bodyOf (answers[(size_t) p][i]).size() << " bytes";
                longestSilenceMs = std::max (longestSilenceMs, silences[(size_t) p][i]);
            }
        EXPECT_GT (longestSilenceMs, 8000.0) << "the drop-outs reached the files";
        std::cout << c.name << ": the files waited at most " << longestSilenceMs / 1000.0 << " s for a byte" << std::endl;
    }
    EXPECT_EQ (occurrences (process.stderrText(), "stopped taking its answer"), 0) << process.stderrText();
}

// Four phones on one Wi-Fi-like link (8 Mbit/s through a queue of 64 packets), each losing every
// packet of its connections, both ways, on a schedule of its own: at the edge of its cell, 12 s
// lost, back 3 s, 12 s lost, or the same three times over; and two readers behind, at 50 KB/s a
// file, the same. After 12 s lost TCP's tries are far apart, and without a try in the 3 s
// the link is back the second drop-out's tries would count against the first's silence. Every
// file comes whole, and nothing is logged as cut.
TEST (SessionServerProgram, WiFiDroppingOutForTwelveSecondsTwiceOrThriceCutsNoFile)
{
    // The server keeps TCP's tries close through an option of Linux 6.15 and later; an older kernel
    // backs them off as it always has, and no server can then hear a link that is back for 3 s.
    {
        const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
        const int value = 1000;
        const bool kept = fd >= 0 && ::setsockopt (fd, IPPROTO_TCP, 44 /* TCP_RTO_MAX_MS */, &value, sizeof (value)) == 0;
        if (fd >= 0)
            ::close (fd);
        if (! kept)
            GTEST_SKIP() << "this kernel cannot keep TCP's tries close (no TCP_RTO_MAX_MS, before Linux 6.15)";
    }
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    PhoneLink link;
    ASSERT_TRUE (link.ready()) << link.failure();
    ASSERT_TRUE (link.shapeForPhones ("8mbit", 64)) << link.failure();
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    std::vector<size_t> sizes (6, 1500000); // never done before the last drop-out, even alone on the link
    sizes.resize (12, 600000);             // 12 s each at 50 KB/s
    const auto viewer = writeJoiningViewer (installed, sizes);
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    const struct
    {
        const char* name;
        std::vector<std::pair<int, int>> lostThenBack; // milliseconds
        size_t firstFile;
        size_t bytesPerTenth;
        int receiveBuffer;
    } phones[] = {
        { "12 s, back 3 s, 12 s", { { 12000, 3000 }, { 12000, 0 } }, 0, 65536, 262144 },
        { "12 s, back 3 s, 12 s, back 3 s, 12 s", { { 12000, 3000 }, { 12000, 3000 }, { 12000, 0 } }, 0, 65536, 262144 },
        { "a reader behind: 12 s, back 3 s, 12 s", { { 12000, 3000 }, { 12000, 0 } }, 6, 5120, 16384 },
        { "a reader behind: 12 s, back 3 s, 12 s, back 3 s, 12 s", { { 12000, 3000 }, { 12000, 3000 }, { 12000, 0 } }, 6, 5120, 16384 },
    };
    constexpr size_t files = 6;
    std::vector<std::vector<std::string>> answers (std::size (phones), std::vector<std::string> (files));
    std::vector<std::vector<double>> silences (std::size (phones), std::vector<double> (files, 0.0));
    std::vector<std::vector<int>> ports (std::size (phones));
    std::vector<std::thread> readers;
    for (size_t p = 0; p < std::size (phones); ++p)
    {
        const auto page = exchangeAtPace (link.connect (session.port), getRequest ("/?token=" + session.code), 65536);
        ASSERT_EQ (statusLine (page), "HTTP/1.1 200 OK");
        const auto cookie = cookieFrom (page);
        for (size_t i = 0; i < files; ++i)
        {
            const int fd = link.connect (session.port, phones[p].receiveBuffer);
            ASSERT_GE (fd, 0);
            sockaddr_in local {};
            socklen_t size = sizeof (local);
            ASSERT_EQ (::getsockname (fd, (sockaddr*) &local, &size), 0);
            ports[p].push_back (ntohs (local.sin_port));
            readers.emplace_back ([&, p, i, fd, cookie]
            {
                answers[p][i] = exchangeAtPace (fd, getRequest (viewer.files[phones[p].firstFile + i].first, cookie), phones[p].bytesPerTenth, false, {}, &silences[p][i]);
            });
        }
    }
    std::vector<std::thread> schedules;
    for (size_t p = 0; p < std::size (phones); ++p)
        schedules.emplace_back ([&, p]
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (2000)); // mid-file
            for (const auto& [lostMs, backMs] : phones[p].lostThenBack)
            {
                EXPECT_TRUE (link.loseConnectionsOf ((int) p + 1, ports[p])) << link.failure();
                std::this_thread::sleep_for (std::chrono::milliseconds (lostMs));
                EXPECT_TRUE (link.keepConnectionsOf ((int) p + 1)) << link.failure();
                std::this_thread::sleep_for (std::chrono::milliseconds (backMs));
            }
        });
    for (auto& schedule : schedules)
        schedule.join();
    for (auto& reader : readers)
        reader.join();
    for (size_t p = 0; p < std::size (phones); ++p)
    {
        SCOPED_TRACE (phones[p].name);
        double longestSilenceMs = 0.0;
        for (size_t i = 0; i < files; ++i)
        {
            const auto& expected = viewer.files[phones[p].firstFile + i];
            EXPECT_EQ (statusLine (answers[p][i]), "HTTP/1.1 200 OK") << expected.first;
            EXPECT_TRUE (bodyOf (answers[p][i]) == expected.second) << expected.first << ": " << bodyOf (answers[p][i]).size() << " bytes";
            longestSilenceMs = std::max (longestSilenceMs, silences[p][i]);
        }
        EXPECT_GT (longestSilenceMs, 12000.0) << "the drop-outs reached the files";
        std::cout << phones[p].name << ": the files waited at most " << longestSilenceMs / 1000.0 << " s for a byte" << std::endl;
    }
    EXPECT_EQ (occurrences (process.stderrText(), "stopped taking its answer"), 0) << process.stderrText();
}

namespace
{
// Holds the program (SIGSTOP) `heldMs` of every `periodMs` while it lives, as a busy machine does.
class HeldProgram
{
public:
    HeldProgram (int pid, int heldMs, int periodMs)
        : holder ([=, this]
                  {
                      while (! done.load())
                      {
                          ::kill (pid, SIGSTOP);
                          std::this_thread::sleep_for (std::chrono::milliseconds (heldMs));
                          ::kill (pid, SIGCONT);
                          std::this_thread::sleep_for (std::chrono::milliseconds (periodMs - heldMs));
                      }
                  })
    {
    }
    ~HeldProgram()
    {
        done = true;
        holder.join();
    }

private:
    std::atomic<bool> done { false };
    std::thread holder;
};

// A phone whose link goes for good mid-file is still cut, within the bound the README states: once
// two of TCP's tries past the stall bound go unanswered, every answer of it ends, each logged with
// why. With `held`, eight such phones behind one router lose their link together while the program
// is held 150 ms of every 400 ms, so that its looks come late: the bound holds all the same.
void aPhoneWhoseLinkIsGoneForGoodIsCut (bool held)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    PhoneLink link;
    ASSERT_TRUE (link.ready()) << link.failure();
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed, std::vector<size_t> (6, 600000));
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    const int phones = held ? 8 : 1;
    const int answers = phones * (int) viewer.files.size();
    const std::string cut = "[SessionServer] Closed a connection whose device stopped taking its answer: ";
    std::vector<std::thread> others;
    std::vector<std::vector<std::string>> othersAnswers ((size_t) phones - 1);
    double longestSilenceMs = 0.0;
    std::latch joined (phones);
    for (int p = 1; p < phones; ++p)
        others.emplace_back ([&, p]
        {
            double silenceMs = 0.0;
            othersAnswers[(size_t) p - 1] = phoneOnItsLinkLoads (link, session.port, session.code, viewer, 5120, [&] { joined.count_down(); }, silenceMs);
        });
    const auto firstAnswers = phoneOnItsLinkLoads (link, session.port, session.code, viewer, 5120, [&]
    {
        joined.arrive_and_wait();
        std::this_thread::sleep_for (std::chrono::milliseconds (3000)); // mid-file
        ASSERT_TRUE (link.loseEverything()) << link.failure();
        const auto goneAtMs = juce::Time::getMillisecondCounterHiRes();
        {
            std::optional<HeldProgram> busy;
            if (held)
                busy.emplace (process.processId(), 150, 400);
            EXPECT_TRUE (eventually ([&] { return occurrences (process.stderrText(), cut) >= answers; }, 90000)) << process.stderrText();
        }
        const auto cutAfterS = (juce::Time::getMillisecondCounterHiRes() - goneAtMs) / 1000.0;
        std::cout << "cut " << cutAfterS << " s after the link went" << std::endl;
        EXPECT_LT (cutAfterS, 45.0) << "the bound the README states";
        link.restore(); // what the phones still get is what was on its way when they left
    }, longestSilenceMs);
    for (auto& other : others)
        other.join();
    othersAnswers.push_back (firstAnswers);
    for (const auto& phoneAnswers : othersAnswers)
        for (size_t i = 0; i < viewer.files.size(); ++i)
            EXPECT_LT (bodyOf (phoneAnswers[i]).size(), viewer.files[i].second.size()) << "cut short: " << i;
    const auto log = process.stderrText();
    EXPECT_EQ (occurrences (log, cut), answers) << log;
    // Each cut for its link: its phone waited on it past TCP's tries, or the connection's own link
    // answered nothing (a try of its data, or the probes of a window it had closed).
    EXPECT_EQ (occurrences (log, "its link"), answers) << log;
}
} // namespace

TEST (SessionServerProgram, APhoneWhoseLinkIsGoneForGoodIsCutAndLogged)
{
    aPhoneWhoseLinkIsGoneForGoodIsCut (false);
}

TEST (SessionServerProgram, EightPhonesWhoseLinkIsGoneForGoodAreCutWithinTheBoundOnABusyMachine)
{
    aPhoneWhoseLinkIsGoneForGoodIsCut (true);
}

// Sixty requests with the cookie from one address for a file of 2 MB, each of whose sockets shrinks
// its receive buffer to 4 KiB once connected and never reads: such a device acknowledges TCP's
// tries again and again without taking a byte, which is its own silence, not its link's. Each is
// cut by the stall rule, and a band of 8 behind one router, come a second later, gets the first
// bytes of every file within seconds, and every file whole.
TEST (SessionServerProgram, NonReadersWithShrunkBuffersAreCutAndABandBesideThemGetsItsFiles)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    std::vector<size_t> sizes (6, 100000); // the band's: 2 s each at 50 KB/s
    sizes.push_back (2000000);             // the non-readers'
    const auto viewer = writeJoiningViewer (installed, sizes);
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    const auto cookieAt = [&] (const char* address)
    {
        const auto page = exchangeAtPace (connectPhone (address, session.port), getRequest ("/?token=" + session.code), 65536);
        EXPECT_EQ (statusLine (page), "HTTP/1.1 200 OK");
        return cookieFrom (page);
    };
    const auto nonReadersCookie = cookieAt ("127.0.13.1");
    std::vector<std::unique_ptr<SourcedConnection>> nonReaders;
    for (int i = 0; i < 60; ++i)
    {
        nonReaders.push_back (std::make_unique<SourcedConnection> ("127.0.13.1", session.port));
        ASSERT_TRUE (nonReaders.back()->send (getRequest (viewer.files.back().first, nonReadersCookie))) << i;
        const int receiveBuffer = 4096;
        ::setsockopt (nonReaders.back()->descriptor(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof (receiveBuffer));
    }
    const auto nonReadersAtMs = juce::Time::getMillisecondCounterHiRes();
    std::this_thread::sleep_for (std::chrono::milliseconds (1000));

    // The band: each phone its page, then its six files at 50 KB/s each, all from 127.0.12.1.
    constexpr int phones = 8;
    const auto bandAtMs = juce::Time::getMillisecondCounterHiRes();
    std::vector<std::vector<std::string>> answers (phones, std::vector<std::string> (6));
    std::vector<std::vector<double>> firstByteAfterMs (phones, std::vector<double> (6, -1.0));
    std::vector<std::thread> readers;
    for (int p = 0; p < phones; ++p)
        readers.emplace_back ([&, p]
        {
            const auto cookie = cookieAt ("127.0.12.1");
            std::vector<std::thread> files;
            for (size_t i = 0; i < 6; ++i)
                files.emplace_back ([&, p, i, cookie]
                {
                    const int fd = connectPhone ("127.0.12.1", session.port);
                    const auto request = getRequest (viewer.files[i].first, cookie);
                    if (fd < 0 || ::send (fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t) request.size())
                        return;
                    std::vector<char> buffer (5120);
                    for (pollfd polled { fd, POLLIN, 0 }; ::poll (&polled, 1, 40000) > 0;)
                    {
                        const auto got = ::recv (fd, buffer.data(), buffer.size(), 0);
                        if (got <= 0)
                            break;
                        if (firstByteAfterMs[(size_t) p][i] < 0.0)
                            firstByteAfterMs[(size_t) p][i] = juce::Time::getMillisecondCounterHiRes() - bandAtMs;
                        answers[(size_t) p][i].append (buffer.data(), (size_t) got);
                        std::this_thread::sleep_for (std::chrono::milliseconds (100));
                    }
                    ::close (fd);
                });
            for (auto& file : files)
                file.join();
        });
    for (auto& reader : readers)
        reader.join();

    double slowestFirstByteMs = 0.0;
    for (int p = 0; p < phones; ++p)
        for (size_t i = 0; i < 6; ++i)
        {
            SCOPED_TRACE ("phone " + std::to_string (p) + ", " + viewer.files[i].first);
            EXPECT_TRUE (bodyOf (answers[(size_t) p][i]) == viewer.files[i].second) << answers[(size_t) p][i].size() << " bytes";
            EXPECT_GE (firstByteAfterMs[(size_t) p][i], 0.0);
            slowestFirstByteMs = std::max (slowestFirstByteMs, firstByteAfterMs[(size_t) p][i]);
        }
    std::cout << "the band's slowest file began " << slowestFirstByteMs / 1000.0 << " s after it came" << std::endl;
    EXPECT_LT (slowestFirstByteMs, 20000.0) << "within seconds: the non-readers gave their places up";

    const std::string cut = "[SessionServer] Closed a connection whose device stopped taking its answer: ";
    EXPECT_TRUE (eventually ([&] { return occurrences (process.stderrText(), cut) >= 60; }, 30000)) << process.stderrText();
    std::cout << "the non-readers were cut within " << (juce::Time::getMillisecondCounterHiRes() - nonReadersAtMs) / 1000.0 << " s" << std::endl;
    const auto log = process.stderrText();
    EXPECT_EQ (occurrences (log, cut), 60) << log;
    EXPECT_EQ (occurrences (log, "(nothing taken for"), 60) << "each by the stall rule\n" << log;
}

// Three phones behind one router (one address), each loading six files of 2.5 MB at 50 KB/s: one
// of them leaves mid-file for good (every packet of its connections lost) while the other two
// read on. Its six answers are cut, each logged with why, while its neighbours still move; theirs
// come whole.
TEST (SessionServerProgram, APhoneThatLeavesFromBehindARouterIsCutWhileItsNeighboursLoadEveryFile)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    PhoneLink link;
    ASSERT_TRUE (link.ready()) << link.failure();
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed, std::vector<size_t> (6, 2500000)); // 50 s a file: longer than the bound for a phone that left
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    constexpr int phones = 3, gone = 0;
    std::vector<std::vector<std::string>> answers (phones, std::vector<std::string> (viewer.files.size()));
    std::vector<int> gonePorts;
    std::atomic<int> neighbourFilesEnded { 0 };
    std::vector<std::thread> readers;
    for (int p = 0; p < phones; ++p)
    {
        const auto page = exchangeAtPace (link.connect (session.port), getRequest ("/?token=" + session.code), 5120);
        ASSERT_EQ (statusLine (page), "HTTP/1.1 200 OK");
        const auto cookie = cookieFrom (page);
        for (size_t i = 0; i < viewer.files.size(); ++i)
        {
            const int fd = link.connect (session.port);
            ASSERT_GE (fd, 0);
            sockaddr_in local {};
            socklen_t size = sizeof (local);
            ASSERT_EQ (::getsockname (fd, (sockaddr*) &local, &size), 0);
            if (p == gone)
                gonePorts.push_back (ntohs (local.sin_port));
            readers.emplace_back ([&, p, i, fd, cookie]
            {
                answers[(size_t) p][i] = exchangeAtPace (fd, getRequest (viewer.files[i].first, cookie), 5120);
                if (p != gone)
                    ++neighbourFilesEnded;
            });
        }
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (3000)); // mid-file
    ASSERT_TRUE (link.loseConnectionsFrom (gonePorts)) << link.failure();
    const auto goneAtMs = juce::Time::getMillisecondCounterHiRes();
    const std::string cut = "[SessionServer] Closed a connection whose device stopped taking its answer: ";
    EXPECT_TRUE (eventually ([&] { return occurrences (process.stderrText(), cut) >= 6; }, 90000)) << process.stderrText();
    const auto cutAfterS = (juce::Time::getMillisecondCounterHiRes() - goneAtMs) / 1000.0;
    std::cout << "cut " << cutAfterS << " s after the phone left" << std::endl;
    EXPECT_LT (cutAfterS, 45.0) << "the bound the README states";
    EXPECT_EQ (neighbourFilesEnded.load(), 0) << "cut while its neighbours still read";
    for (auto& reader : readers)
        reader.join();
    link.restore();

    for (int p = 0; p < phones; ++p)
        for (size_t i = 0; i < viewer.files.size(); ++i)
        {
            SCOPED_TRACE ("phone " + std::to_string (p) + ", " + viewer.files[i].first);
            if (p == gone)
                EXPECT_LT (bodyOf (answers[(size_t) p][i]).size(), viewer.files[i].second.size());
            else
                EXPECT_TRUE (bodyOf (answers[(size_t) p][i]) == viewer.files[i].second);
        }
    const auto log = process.stderrText();
    EXPECT_EQ (occurrences (log, cut), 6) << log;
    // Each cut for its own link: a try of its data, or the probes of a window it had closed, went
    // unanswered.
    EXPECT_EQ (occurrences (log, "its link acknowledged nothing for") + occurrences (log, "its link answered none of"), 6) << log;
}

// A band of 16 devices, every one admitted: 15 on addresses of their own, one on a link of its own.
// That phone leaves the venue for good (every packet of its link lost) and a stand-in's phone joins,
// trying its link every 3 s as the viewer does: the gone phone's link is let go once it answers
// nothing (its heartbeats go unacknowledged), and the stand-in is admitted within a minute.
TEST (SessionServerProgram, APhoneThatLeavesGivesItsLinkToAStandInWithinAMinute)
{
    PhoneLink link;
    ASSERT_TRUE (link.ready()) << link.failure();
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    installed.dist.getChildFile ("viewer.html").replaceWithText ("<html>viewer</html>");
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();
    OperatorAdmitsPhones admits (process);
    const auto upgrade = getRequest ("/?token=" + session.code, WsTestClient::defaultHeaders());

    std::vector<std::unique_ptr<SourcedConnection>> band;
    for (int i = 0; i < 15; ++i)
    {
        const auto address = "127.0.9." + std::to_string (i + 1);
        band.push_back (std::make_unique<SourcedConnection> (address.c_str(), session.port));
        ASSERT_TRUE (band.back()->send (upgrade));
        ASSERT_EQ (statusLine (band.back()->readHead()), "HTTP/1.1 101 Switching Protocols") << address;
        ASSERT_TRUE (band.back()->send (deviceText (R"({"type":"IDENTIFY","name":"Phone )" + std::to_string (i) + R"("})")));
    }
    const int leaving = link.connect (session.port);
    ASSERT_GE (leaving, 0);
    ASSERT_EQ (::send (leaving, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), (ssize_t) upgrade.size());
    std::string head;
    for (char c; head.find ("\r\n\r\n") == std::string::npos && ::recv (leaving, &c, 1, 0) == 1;)
        head += c;
    ASSERT_EQ (statusLine (head), "HTTP/1.1 101 Switching Protocols");
    const auto identify = deviceText (R"({"type":"IDENTIFY","name":"Phone that leaves"})");
    ASSERT_EQ (::send (leaving, identify.data(), identify.size(), MSG_NOSIGNAL), (ssize_t) identify.size());
    Session watcher (process);
    for (int admitted = 0; admitted < 16; ++admitted)
        ASSERT_TRUE (watcher.waitFor ("SESSION_CLIENT_CONNECTED").has_value()) << admitted << " admitted\n" << process.stderrText();
    std::this_thread::sleep_for (std::chrono::milliseconds (2500)); // a heartbeat or two reach it

    ASSERT_TRUE (link.loseEverything()) << link.failure();
    const auto leftAtMs = juce::Time::getMillisecondCounterHiRes();
    std::unique_ptr<SourcedConnection> standIn;
    int refused = 0;
    while (juce::Time::getMillisecondCounterHiRes() - leftAtMs < 75000.0)
    {
        standIn = std::make_unique<SourcedConnection> ("127.0.9.99", session.port);
        if (standIn->send (upgrade) && statusLine (standIn->readHead (5000)) == "HTTP/1.1 101 Switching Protocols")
            break;
        standIn.reset();
        ++refused;
        std::this_thread::sleep_for (std::chrono::milliseconds (3000));
    }
    ASSERT_NE (standIn, nullptr) << "refused " << refused << " times\n" << process.stderrText();
    ASSERT_TRUE (standIn->send (deviceText (R"({"type":"IDENTIFY","name":"Phone of the stand-in"})")));
    ASSERT_TRUE (watcher.waitFor ("SESSION_CLIENT_CONNECTED", [] (const juce::var& e) { return e.getProperty ("clientName", {}).toString() == "Phone of the stand-in"; },
                                  20000)
                     .has_value());
    const auto admittedAfterS = (juce::Time::getMillisecondCounterHiRes() - leftAtMs) / 1000.0;
    std::cout << "the stand-in admitted " << admittedAfterS << " s after the phone left, refused " << refused << " times before" << std::endl;
    EXPECT_LT (admittedAfterS, 60.0);
    const auto log = process.stderrText();
    EXPECT_EQ (occurrences (log, "[SessionServer] Closed a link whose device stopped answering: "), 1) << log;
    // The band's own links are kept.
    for (auto& device : band)
    {
        size_t received = 0;
        EXPECT_FALSE (device->waitUntilClosed (100, &received));
        EXPECT_GT (received, 0u) << "its heartbeats";
    }
    link.restore();
    ::close (leaving);
}

// A band behind the venue's guest Wi-Fi (one address): three phones have their pages and links
// (admitted) and load their files. Another guest behind the same router mistypes the code 15
// times: the address is locked out, and the operator is told at once. The band keeps its files,
// under way or asked for with the cookie, and its links; a new phone's page and link with the right
// code and the guest's further guesses are closed unanswered, and each closing is counted to the
// operator, those with the right code also as phones turned away.
TEST (SessionServerProgram, AGuestMistypingTheCodeBehindTheBandsRouterIsReportedAndTheBandKeepsItsFilesAndLinks)
{
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed, std::vector<size_t> (6, 300000)); // 6 s a file
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();
    OperatorAdmitsPhones admits (process);
    const char* const router = "127.0.7.1";

    // The lock-out's events travel as JSON.
    const auto lockOutEvent = [&] (const std::function<bool (const juce::var&)>& also, int timeoutMs) -> std::optional<juce::var>
    {
        const auto index = process.waitForEvent ([&] (const juce::var& e) { return e.getProperty ("action", {}).toString() == "SESSION_LOCK_OUT" && also (e); }, timeoutMs, 0);
        return index ? std::optional (process.events()[*index]) : std::nullopt;
    };
    Session watcher (process);
    std::vector<JoinedPhone> phones;
    std::jthread joining ([&] { phones = bandJoins (session.port, session.code, viewer, Band { .phones = 3, .firstAddress = router, .oneAddress = true }); });
    for (int admitted = 0; admitted < 3; ++admitted)
        ASSERT_TRUE (watcher.waitFor ("SESSION_CLIENT_CONNECTED", nullptr, 20000).has_value()) << process.stderrText();
    const auto cookie = cookieFrom (httpExchangeFrom (router, session.port, getRequest ("/?token=" + session.code)));
    ASSERT_FALSE (cookie.empty());

    for (int i = 0; i < 15; ++i)
        ASSERT_EQ (statusLine (httpExchangeFrom (router, session.port, getRequest ("/?token=WRONG" + std::to_string (i)))), "HTTP/1.1 401 Unauthorized") << i;
    const auto lockedAtMs = juce::Time::getMillisecondCounterHiRes();
    const auto lockOut = lockOutEvent ([&] (const juce::var& e) { return e.getProperty ("address", {}).toString() == router; }, 5000);
    ASSERT_TRUE (lockOut.has_value()) << process.stderrText();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - lockedAtMs, 2000.0) << "told at once";
    EXPECT_EQ ((int) lockOut->getProperty ("seconds", 0), 30);
    EXPECT_FALSE ((bool) lockOut->getProperty ("ended", true));

    // Closed unanswered: a new phone's page and link with the right code, two more guesses.
    EXPECT_TRUE (httpExchangeFrom (router, session.port, getRequest ("/?token=" + session.code)).empty());
    EXPECT_TRUE (httpExchangeFrom (router, session.port, getRequest ("/?token=" + session.code, WsTestClient::defaultHeaders())).empty());
    EXPECT_TRUE (httpExchangeFrom (router, session.port, getRequest ("/?token=WRONGA")).empty());
    EXPECT_TRUE (httpExchangeFrom (router, session.port, getRequest ("/?token=WRONGB")).empty());
    // A phone already in asks a file with its cookie, and gets it.
    const auto file = httpExchangeFrom (router, session.port, getRequest (viewer.files[0].first, cookie), 30000);
    EXPECT_EQ (statusLine (file), "HTTP/1.1 200 OK");
    EXPECT_TRUE (bodyOf (file) == viewer.files[0].second);

    joining.join();
    expectEveryPhoneWhole (phones, viewer);
    for (auto& phone : phones)
    {
        ASSERT_NE (phone.linkStream, nullptr);
        size_t received = 0;
        EXPECT_FALSE (phone.linkStream->waitUntilClosed (2500, &received)) << "its link kept";
        EXPECT_GT (received, 0u) << "its heartbeats";
    }
    EXPECT_TRUE (lockOutEvent ([&] (const juce::var& e) { return (int) e.getProperty ("requestsClosed", 0) == 4; }, 10000).has_value())
        << "every closing counted";
    EXPECT_TRUE (eventually ([&] { return turnedAwayReported (process) == 2; }, 10000)) << "the page and the link with the right code";
    // Logged for what closed them: the lock-out, not a want of room.
    const auto log = process.stderrText();
    EXPECT_GE (occurrences (log, "closed by a lock-out"), 1) << log;
    EXPECT_EQ (occurrences (log, "for want of room"), 0) << log;
}

// A phone on a 3 KB/s link whose queue holds 50 packets (some 25 s of them) asks for six files of
// 40 KB at once beside two phones reading at 50 KB/s: its flows share the link as its queue lets
// them, and it keeps every file. (Six files of 200 KB, seven minutes, are a long test.)
TEST (SessionServerProgram, APhoneOnAThreeKBpsLinkWithADeepQueueKeepsEveryFile)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    PhoneLink link;
    ASSERT_TRUE (link.ready()) << link.failure();
    ASSERT_TRUE (link.shape ("24kbit", 50)) << link.failure();
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed, std::vector<size_t> (6, 40000));
    const auto fast = writeJoiningViewer (installed, std::vector<size_t> (6, 1000000), 20);
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    double longestSilenceMs = 0.0;
    const auto answers = phoneOnItsLinkLoads (link, session.port, session.code, viewer, 65536, [&]
    {
        expectEveryPhoneWhole (bandJoins (session.port, session.code, fast, Band { .phones = 2, .firstAddress = "127.0.14.1" }), fast);
    }, longestSilenceMs);
    for (size_t i = 0; i < viewer.files.size(); ++i)
    {
        EXPECT_EQ (statusLine (answers[i]), "HTTP/1.1 200 OK") << i;
        EXPECT_TRUE (bodyOf (answers[i]) == viewer.files[i].second) << i;
    }
    EXPECT_EQ (occurrences (process.stderrText(), "stopped taking its answer"), 0) << process.stderrText();
}

// A phone on a 1.5 KB/s link whose queue holds 30 packets asks for six files of 15 KB at once: its
// flows share the link as its queue lets them, answers end together and leave their last bytes to
// the kernel. It takes every file whole, and none is logged as cut.
TEST (SessionServerProgram, APhoneOnAOneAndAHalfKBpsLinkTakesEveryFileAndNoneIsLoggedAsCut)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    PhoneLink link;
    ASSERT_TRUE (link.ready()) << link.failure();
    ASSERT_TRUE (link.shape ("12kbit", 30)) << link.failure();
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed, std::vector<size_t> (6, 15000));
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    double longestSilenceMs = 0.0;
    const auto answers = phoneOnItsLinkLoads (link, session.port, session.code, viewer, 65536, [] {}, longestSilenceMs);
    for (size_t i = 0; i < viewer.files.size(); ++i)
    {
        EXPECT_EQ (statusLine (answers[i]), "HTTP/1.1 200 OK") << i;
        EXPECT_TRUE (bodyOf (answers[i]) == viewer.files[i].second) << i;
    }
    EXPECT_EQ (occurrences (process.stderrText(), "stopped taking its answer"), 0) << process.stderrText();
}

// Four phones join together. Their Wi-Fi stalls: one file of the first (20 KB/s) stops reading for
// 7 s, one of the second (50 KB/s) for 9 s and one of the fourth (50 KB/s) for 12 s, each while the
// phone's other files move: all come whole. Every file of the third stops for 12 s, so that phone
// takes nothing at all for longer than the stall bound: its answers are cut short, and no other.
TEST (SessionServerProgram, AWiFiStallCutsOnlyAPhoneThatTakesNothingPastTheBound)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed, std::vector<size_t> (6, 600000));
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    Band band { .phones = 4, .firstAddress = "127.0.4.1" };
    band.paceOf = [] (int phone) -> size_t { return phone == 1 || phone == 3 ? 5120 : 2048; };
    band.pauseOf = [] (int phone, size_t file)
    {
        if (phone == 0 && file == 0)
            return Pause { 100000, 7000 };
        if (phone == 1 && file == 0)
            return Pause { 150000, 9000 };
        if (phone == 2)
            return Pause { 100000, 12000 };
        if (phone == 3 && file == 0)
            return Pause { 150000, 12000 };
        return Pause {};
    };
    const auto phones = bandJoins (session.port, session.code, viewer, band);
    for (const int p : { 0, 1, 3 })
    {
        SCOPED_TRACE ("phone " + std::to_string (p));
        for (size_t i = 0; i < viewer.files.size(); ++i)
        {
            EXPECT_EQ (statusLine (phones[(size_t) p].answers[i]), "HTTP/1.1 200 OK") << i;
            EXPECT_TRUE (bodyOf (phones[(size_t) p].answers[i]) == viewer.files[i].second) << i;
        }
    }
    for (size_t i = 0; i < viewer.files.size(); ++i)
        EXPECT_LT (bodyOf (phones[2].answers[i]).size(), viewer.files[i].second.size()) << "cut short: " << i;
    EXPECT_EQ (occurrences (process.stderrText(), "[SessionServer] Closed a connection whose device stopped taking its answer"), 6) << process.stderrText();
    EXPECT_EQ (occurrences (process.stderrText(), "to make room"), 0) << process.stderrText();
}

// A phone on a slow link of its own, whose flows the link serves one at a time: while it reads a
// file (7.5 s at 20 KB/s, 15 s at 10 KB/s) the others take nothing, its last ones for far longer
// than the stall bound. At 20 KB/s and at 10 KB/s, beside two phones reading at 50 KB/s, every
// file of every phone comes whole.
TEST (SessionServerProgram, PhonesOnSlowLinksOfTheirOwnGetEveryFile)
{
    ASSERT_STREQ (std::getenv ("QUORVELLE_IN_TEST_NS"), "1") << "runs in a network namespace of its own (scripts/test-launcher.sh)";
    {
        // Buffers far smaller than a file, so that a file the link does not serve stalls at the program.
        std::ofstream sendBuffers ("/proc/sys/net/ipv4/tcp_wmem");
        sendBuffers << "4096 8192 16384\n" << std::flush;
        ASSERT_TRUE (sendBuffers.good());
    }
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed, std::vector<size_t> (6, 150000));
    const auto fast = writeJoiningViewer (installed, std::vector<size_t> (6, 1000000), 20);
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    // Reads its six files through one link of `bytesPerTenth` every 100 ms, the first unfinished
    // file first, as a queue that serves one flow at a time.
    const auto slowPhone = [&] (const char* address, size_t bytesPerTenth)
    {
        std::vector<std::string> answers (viewer.files.size());
        const auto page = httpExchangeFrom (address, session.port, getRequest ("/?token=" + session.code), 60000);
        const auto cookie = cookieFrom (page);
        std::vector<int> fds;
        for (const auto& f : viewer.files)
        {
            fds.push_back (::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const int receiveBuffer = 4096;
            ::setsockopt (fds.back(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof (receiveBuffer));
            sockaddr_in from {}, to {};
            from.sin_family = to.sin_family = AF_INET;
            ::inet_pton (AF_INET, address, &from.sin_addr);
            ::inet_pton (AF_INET, "127.0.0.1", &to.sin_addr);
            to.sin_port = htons ((uint16_t) session.port);
            const auto request = getRequest (f.first, cookie);
            EXPECT_TRUE (::bind (fds.back(), (sockaddr*) &from, sizeof (from)) == 0 && ::connect (fds.back(), (sockaddr*) &to, sizeof (to)) == 0
                         && ::send (fds.back(), request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t) request.size());
        }
        std::vector<char> buffer (bytesPerTenth);
        for (size_t next = 0; next < fds.size();)
        {
            auto budget = bytesPerTenth;
            for (; next < fds.size() && budget > 0;)
            {
                pollfd polled { fds[next], POLLIN, 0 };
                if (::poll (&polled, 1, 30000) <= 0)
                {
                    ++next; // nothing for 30 s: given up
                    continue;
                }
                const auto got = ::recv (fds[next], buffer.data(), budget, 0);
                if (got <= 0)
                {
                    ++next; // this file has ended: the link serves the next
                    continue;
                }
                answers[next].append (buffer.data(), (size_t) got);
                budget -= (size_t) got;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
        for (const auto fd : fds)
            ::close (fd);
        return answers;
    };
    std::vector<std::string> at20, at10;
    std::thread twenty ([&] { at20 = slowPhone ("127.0.5.1", 2048); });
    std::thread ten ([&] { at10 = slowPhone ("127.0.5.2", 1024); });
    const auto fastPhones = bandJoins (session.port, session.code, fast, Band { .phones = 2, .firstAddress = "127.0.5.11" });
    twenty.join();
    ten.join();
    expectEveryPhoneWhole (fastPhones, fast);
    for (size_t i = 0; i < viewer.files.size(); ++i)
    {
        EXPECT_EQ (statusLine (at20[i]), "HTTP/1.1 200 OK") << i;
        EXPECT_TRUE (bodyOf (at20[i]) == viewer.files[i].second) << "at 20 KB/s: " << i;
        EXPECT_EQ (statusLine (at10[i]), "HTTP/1.1 200 OK") << i;
        EXPECT_TRUE (bodyOf (at10[i]) == viewer.files[i].second) << "at 10 KB/s: " << i;
    }
    EXPECT_EQ (occurrences (process.stderrText(), "stopped taking its answer"), 0) << process.stderrText();
}

// The program held to the threads it has (a pids control group of the test's own, its limit set to
// the program's tasks once it is idle): a phone's files, asked for with the cookie, find no thread
// for their places; they wait for one, unanswered and open, and are served whole once the limit is
// lifted.
TEST (SessionServerProgram, UnderAThreadLimitAPhonesFilesWaitAndAreServedOnceItIsLifted)
{
    const PidsGroup group;
    if (! group.made())
        GTEST_SKIP() << "no pids control group to limit the program's threads in: " << group.whyNot();
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto files = writeViewer (installed);
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    ASSERT_TRUE (process.started());
    ASSERT_EQ (group.add (process.processId()), "");
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();
    const char* const phone = "127.0.0.60";
    const auto cookie = cookieFrom (httpExchangeFrom (phone, session.port, getRequest ("/?token=" + session.code)));
    ASSERT_FALSE (cookie.empty());

    const auto tasks = group.settled();
    ASSERT_GT (tasks, 0) << "the program's task count never settled";
    ASSERT_EQ (group.limit (std::to_string (tasks)), "");
    std::vector<std::unique_ptr<SourcedConnection>> requests;
    for (const auto& f : files)
    {
        requests.push_back (std::make_unique<SourcedConnection> (phone, session.port));
        ASSERT_TRUE (requests.back()->send (getRequest (f.first, cookie)));
    }
    EXPECT_TRUE (process.waitForStderr ("[SessionServer] No thread could be started for a connection: it waits for one", 10000)) << process.stderrText();
    EXPECT_GT (group.refusals(), 0);
    for (size_t i = 0; i < requests.size(); ++i)
        EXPECT_TRUE (openAndQuiet (*requests[i])) << "waits: " << i;

    ASSERT_EQ (group.limit ("max"), "");
    for (size_t i = 0; i < files.size(); ++i)
    {
        const auto answer = requests[i]->readUntilClosed (30000);
        EXPECT_EQ (statusLine (answer), "HTTP/1.1 200 OK") << files[i].first;
        EXPECT_TRUE (bodyOf (answer) == files[i].second) << files[i].first;
    }
}

// One code holder: fourteen readers of a large file with the cookie, one from each of fourteen
// addresses, at 2.4 KB/s (above the pace at which an answer is cut), and 128 requests with
// the cookie from eight more addresses that never read, each opened again as soon as it is
// answered or closed: more than their places and their part of the waiting list hold. Four
// phones joining together still get every page, file and WebSocket, and no reader loses its
// answer; the operator hears of every request that was turned away (closed unanswered).
TEST (SessionServerProgram, FourPhonesJoinBesideACodeHoldersReadersAndRequests)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed);
    const auto big = fileBytes (2 * 1024 * 1024, 4);
    ASSERT_TRUE (installed.dist.getChildFile ("assets/big.bin").replaceWithData (big.data(), big.size()));
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    const auto cookie = cookieFrom (httpExchangeFrom ("127.0.5.1", session.port, getRequest ("/?token=" + session.code)));
    ASSERT_FALSE (cookie.empty());
    const auto bigRequest = getRequest ("/assets/big.bin", cookie);
    SlowFileReaders readers;
    for (int i = 0; i < 14; ++i)
        readers.open (("127.0.6." + std::to_string (1 + i)).c_str(), session.port, bigRequest);
    ASSERT_TRUE (eventually ([&] { return readers.everyOneBegun(); }));

    std::atomic<bool> flooding { true };
    std::atomic<int> closedUnanswered { 0 };
    std::thread flood ([&]
    {
        std::vector<std::unique_ptr<SourcedConnection>> requests (128);
        while (flooding)
        {
            for (size_t i = 0; i < requests.size(); ++i)
                if (requests[i] == nullptr || ! openAndQuiet (*requests[i]))
                {
                    char byte;
                    if (requests[i] != nullptr && ::recv (requests[i]->descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                        ++closedUnanswered; // the program ended it without a byte
                    requests[i] = std::make_unique<SourcedConnection> (("127.0.7." + std::to_string (1 + i / 16)).c_str(), session.port);
                    requests[i]->send (bigRequest);
                }
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    });

    const auto phones = fourPhonesJoin (session.port, session.code, viewer);
    flooding = false;
    flood.join();
    expectEveryPhoneWhole (phones, viewer);
    // Requests with the cookie wait their turn, and those that never read are cut once they have
    // places: how many the list turns away meanwhile depends on how fast the phones get in (none,
    // often, on a busy machine). The operator hears of each one turned away, in reports at most 5 s
    // apart. (The program may have closed one more that the flood did not look at before it stopped.)
    std::printf ("requests turned away while the phones joined: %d\n", closedUnanswered.load());
    EXPECT_TRUE (eventually ([&] { return turnedAwayReported (process) >= closedUnanswered.load(); }, 30000))
        << turnedAwayReported (process) << " of " << closedUnanswered.load() << "\n" << process.stderrText();
    // The requests that never read are cut by the stall bound once they have places; the readers,
    // slow as they are, keep theirs.
    EXPECT_FALSE (readers.anyEnded()) << process.stderrText();
}

// Sixteen links from sixteen addresses identify and are never admitted, each opened again as soon
// as it is closed. Four phones joining together get every page and file, and their links, tried
// again as the viewer does, get in once the oldest of those links have waited 20 s for the
// operator; the operator admits the phones, and their links stay.
TEST (SessionServerProgram, FourPhonesJoinBesideSixteenLinksNeverAdmitted)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed);
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    std::atomic<bool> holding { true };
    std::atomic<int> held { 0 };
    std::thread holders ([&]
    {
        std::vector<std::unique_ptr<SourcedConnection>> links (16);
        while (holding)
        {
            for (size_t i = 0; i < links.size(); ++i)
                if (links[i] == nullptr || ! openAndQuiet (*links[i]))
                {
                    links[i] = std::make_unique<SourcedConnection> (("127.0.8." + std::to_string (1 + i)).c_str(), session.port);
                    if (links[i]->send (getRequest ("/?token=" + session.code, WsTestClient::defaultHeaders()))
                        && statusLine (links[i]->readHead (2000)) == "HTTP/1.1 101 Switching Protocols")
                    {
                        links[i]->send (deviceText (R"({"type":"IDENTIFY","name":"Holder"})"));
                        ++held;
                    }
                }
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    });
    ASSERT_TRUE (eventually ([&] { return held.load() >= 16; }));

    std::vector<JoinedPhone> phones;
    {
        const OperatorAdmitsPhones admits (process);
        phones = fourPhonesJoin (session.port, session.code, viewer);
    }
    expectEveryPhoneWhole (phones, viewer);
    for (size_t p = 0; p < phones.size(); ++p)
        EXPECT_TRUE (phones[p].linkStream != nullptr && ! phones[p].linkStream->waitUntilClosed (200)) << p;
    holding = false;
    holders.join();
}

// A flood of heads that never end from a hundred addresses, one each, and sixteen links that never
// identify from sixteen more, each opened again as soon as it is closed. Four phones joining
// together, each head of their pages and files arriving in two pieces 50 ms apart, get every page,
// file and WebSocket.
TEST (SessionServerProgram, FourPhonesWithSplitHeadsJoinBesideSlowHeadsAndReopenedSilentLinks)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed);
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    std::atomic<bool> flooding { true };
    std::atomic<int> heads { 0 }, links { 0 };
    std::thread flood ([&]
    {
        std::vector<std::unique_ptr<SourcedConnection>> open (100 + 16);
        while (flooding)
        {
            for (size_t i = 0; i < open.size(); ++i)
                if (open[i] == nullptr || ! openAndQuiet (*open[i]))
                {
                    const bool link = i >= 100;
                    open[i] = std::make_unique<SourcedConnection> (((link ? "127.0.10." : "127.0.9.") + std::to_string (1 + i % 100)).c_str(), session.port);
                    if (! link)
                    {
                        open[i]->send ("GET /viewer.html HTTP/1.1\r\nHost: 127.0.0.1\r\n");
                        ++heads;
                    }
                    else if (open[i]->send (getRequest ("/?token=" + session.code, WsTestClient::defaultHeaders()))
                             && statusLine (open[i]->readHead (2000)) == "HTTP/1.1 101 Switching Protocols")
                        ++links;
                }
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    });
    ASSERT_TRUE (eventually ([&] { return heads.load() >= 100 && links.load() >= 16; }));

    std::vector<JoinedPhone> phones;
    {
        const OperatorAdmitsPhones admits (process);
        phones = fourPhonesJoin (session.port, session.code, viewer, true);
    }
    flooding = false;
    flood.join();
    expectEveryPhoneWhole (phones, viewer);
    EXPECT_GT (occurrences (process.stderrText(), "[SessionServer] Closed a connection whose request did not arrive"), 0);
}

// Connections that ask for a 2 MB file with the cookie and read it at 2.4 KB/s, above the pace
// the program holds to, keep their places for some 14 minutes: fourteen of them from three
// addresses hold every ordinary place and some kept ones. A new phone still gets its page with the
// code and its WebSocket, round after round, and then its files in places of their own: no reader
// loses its answer for it.
TEST (SessionServerProgram, FourteenSlowCookieReadersKeepNoNewPhoneFromItsPageFilesAndLink)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    installed.dist.getChildFile ("viewer.html").replaceWithText ("<html>viewer</html>");
    const auto big = fileBytes (2 * 1024 * 1024, 4);
    ASSERT_TRUE (installed.dist.getChildFile ("assets/big.bin").replaceWithData (big.data(), big.size()));
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    // 6 + 5 + 3: the ordinary places and the kept ones, each address within its share.
    std::vector<int> readers;
    for (const auto& [address, count] : { std::pair { "127.0.0.21", 6 }, std::pair { "127.0.0.22", 5 }, std::pair { "127.0.0.23", 3 } })
    {
        const auto cookie = cookieFrom (httpExchangeFrom (address, session.port, getRequest ("/?token=" + session.code)));
        ASSERT_FALSE (cookie.empty()) << address;
        for (int i = 0; i < count; ++i)
        {
            readers.push_back (connectPhone (address, session.port));
            const auto request = getRequest ("/assets/big.bin", cookie);
            ASSERT_EQ (::send (readers.back(), request.data(), request.size(), MSG_NOSIGNAL), (ssize_t) request.size());
        }
    }
    // 240 bytes per reader every 100 ms; a reader's answer has begun once it has read a byte.
    std::vector<size_t> received (readers.size(), 0);
    std::mutex receivedLock;
    std::atomic<bool> stopReading { false };
    std::thread reading ([&]
    {
        char buffer[240];
        while (! stopReading)
        {
            for (size_t i = 0; i < readers.size(); ++i)
                if (const auto got = ::recv (readers[i], buffer, sizeof (buffer), MSG_DONTWAIT); got > 0)
                {
                    const std::scoped_lock sl (receivedLock);
                    received[i] += (size_t) got;
                }
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
    });
    const auto everyReaderBegun = [&]
    {
        const std::scoped_lock sl (receivedLock);
        return std::all_of (received.begin(), received.end(), [] (size_t n) { return n > 0; });
    };
    for (int i = 0; i < 600 && ! everyReaderBegun(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    EXPECT_TRUE (everyReaderBegun());

    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        const auto page = httpExchangeFrom ("127.0.0.30", session.port, getRequest ("/?token=" + session.code));
        EXPECT_EQ (statusLine (page), "HTTP/1.1 200 OK");
        EXPECT_EQ (bodyOf (page), "<html>viewer</html>");
        SourcedConnection link ("127.0.0.30", session.port);
        ASSERT_TRUE (link.send (getRequest ("/?token=" + session.code, WsTestClient::defaultHeaders())));
        EXPECT_EQ (statusLine (link.readHead()), "HTTP/1.1 101 Switching Protocols");
    }
    EXPECT_EQ (process.stderrText().find ("to make room"), std::string::npos) << process.stderrText();

    // The phone's page, six files and link.
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 6; ++i)
    {
        files.push_back ({ "/assets/part" + std::to_string (i) + ".js", fileBytes ((size_t) (2000 + 20000 * i), 10 + i) });
        ASSERT_TRUE (installed.dist.getChildFile (files.back().first.substr (1)).replaceWithData (files.back().second.data(), files.back().second.size()));
    }
    const auto link = phoneJoins (session.port, "127.0.0.31", session.code, files, "Late phone");
    const auto log = process.stderrText();
    EXPECT_EQ (log.find ("to make room"), std::string::npos) << log;
    EXPECT_EQ (log.find ("stopped taking its answer"), std::string::npos) << log;
    stopReading = true;
    reading.join();
    for (const auto fd : readers)
        ::close (fd);
}

// Three addresses send requests without the code, some with a made-up cookie, as fast as they are
// answered, while a phone with the code loads its page, its six files and its WebSocket ten times
// over: it loses none of them.
TEST (SessionServerProgram, AFloodWithoutCodeOrCookieCostsAPhoneWithTheCodeNoFile)
{
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    installed.dist.getChildFile ("viewer.html").replaceWithText ("<html>viewer</html>");
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 6; ++i)
    {
        files.push_back ({ "/assets/part" + std::to_string (i) + ".js", fileBytes ((size_t) (2000 + 30000 * i), i) });
        ASSERT_TRUE (installed.dist.getChildFile (files.back().first.substr (1)).replaceWithData (files.back().second.data(), files.back().second.size()));
    }
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    std::atomic<bool> flooding { true };
    std::atomic<int> floodAnswers { 0 };
    std::vector<std::thread> flood;
    for (const auto* address : { "127.0.0.2", "127.0.0.3", "127.0.0.4" })
        for (int t = 0; t < 8; ++t)
            flood.emplace_back ([&, address, t]
            {
                const std::string madeUpCookie = "Cookie: quorvelle_session=" + std::string (32, (char) ('a' + t)) + "\r\n";
                for (int n = 0; flooding; ++n)
                {
                    const auto target = n % 3 == 0 ? std::string ("/") : files[(size_t) (n % 6)].first;
                    floodAnswers += httpExchangeFrom (address, session.port, getRequest (target, t % 2 == 0 ? madeUpCookie : std::string())).empty() ? 0 : 1;
                }
            });

    const char* const phone = "127.0.0.40";
    for (int round = 0; round < 10; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        const auto page = httpExchangeFrom (phone, session.port, getRequest ("/?token=" + session.code));
        ASSERT_EQ (statusLine (page), "HTTP/1.1 200 OK");
        const auto cookie = cookieFrom (page);
        std::vector<std::unique_ptr<SourcedConnection>> requests;
        for (const auto& f : files)
        {
            requests.push_back (std::make_unique<SourcedConnection> (phone, session.port));
            ASSERT_TRUE (requests.back()->send (getRequest (f.first, cookie)));
        }
        SourcedConnection link (phone, session.port);
        ASSERT_TRUE (link.send (getRequest ("/?token=" + session.code, WsTestClient::defaultHeaders())));
        for (size_t i = 0; i < files.size(); ++i)
        {
            SCOPED_TRACE (files[i].first);
            const auto answer = requests[i]->readUntilClosed (60000);
            EXPECT_EQ (statusLine (answer), "HTTP/1.1 200 OK");
            EXPECT_TRUE (bodyOf (answer) == files[i].second);
        }
        EXPECT_EQ (statusLine (link.readHead (60000)), "HTTP/1.1 101 Switching Protocols");
    }
    flooding = false;
    for (auto& thread : flood)
        thread.join();
    EXPECT_GT (floodAnswers.load(), 0) << "the flood was answered too";
}

// Every ordinary place held by slow readers without the code. Guesses on a file's path, the right
// code among them, all wait alike (the code gives them nothing) and are all answered 404 once the
// places are free, none counted; guesses on the page wait unanswered and lock their address out all
// the same; and fifteen upgrades with the cookie alone lock nobody out of the right code.
TEST (SessionServerProgram, GuessesFindNothingThroughThePlacesAndAreCounted)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    installed.dist.getChildFile ("viewer.html").replaceWithText ("<html>viewer</html>");
    const auto big = fileBytes (2 * 1024 * 1024, 4);
    ASSERT_TRUE (installed.dist.getChildFile ("assets/big.bin").replaceWithData (big.data(), big.size()));
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    SlowFileReaders holders;
    for (int i = 0; i < 8; ++i)
        holders.open (("127.0.0." + std::to_string (21 + i)).c_str(), session.port, getRequest ("/assets/big.bin"));
    ASSERT_TRUE (eventually ([&] { return holders.everyOneBegun(); }));

    // Four guessers, four guesses each on a file's path; one of them is the right code.
    std::vector<std::unique_ptr<SourcedConnection>> guesses;
    for (int g = 0; g < 4; ++g)
        for (int i = 0; i < 4; ++i)
        {
            guesses.push_back (std::make_unique<SourcedConnection> (("127.0.0." + std::to_string (41 + g)).c_str(), session.port));
            const auto code = g == 2 && i == 1 ? session.code : "G" + std::to_string (g) + "X" + std::to_string (i) + "ZZ";
            ASSERT_TRUE (guesses.back()->send (getRequest ("/g?token=" + code)));
        }
    // Fifteen guesses on the page from one more address.
    const char* const pageGuesser = "127.0.0.60";
    std::vector<std::unique_ptr<SourcedConnection>> pageGuesses;
    for (int i = 0; i < 15; ++i)
    {
        pageGuesses.push_back (std::make_unique<SourcedConnection> (pageGuesser, session.port));
        ASSERT_TRUE (pageGuesses.back()->send (getRequest ("/?token=WRONG" + std::to_string (i))));
    }
    EXPECT_TRUE (process.waitForStderr ("[SessionServer] Token brute-force -> cooldown 30s", 10000));
    EXPECT_EQ (httpExchangeFrom (pageGuesser, session.port, getRequest ("/?token=" + session.code)), "") << "locked out";
    // A page with the code sent after the guesses is placed and answered; no guess is.
    EXPECT_EQ (statusLine (httpExchangeFrom ("127.0.0.50", session.port, getRequest ("/?token=" + session.code))), "HTTP/1.1 200 OK");
    for (size_t i = 0; i < guesses.size(); ++i)
        EXPECT_TRUE (openAndQuiet (*guesses[i])) << i;
    for (const auto& guess : pageGuesses)
        EXPECT_TRUE (openAndQuiet (*guess));

    // The places come free: every guess on the file's path gets the same answer.
    holders.stop();
    for (size_t i = 0; i < guesses.size(); ++i)
        EXPECT_EQ (guesses[i]->readUntilClosed (20000), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n") << i;
    for (int g = 0; g < 4; ++g)
    {
        const auto guesser = "127.0.0." + std::to_string (41 + g);
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ (statusLine (httpExchangeFrom (guesser.c_str(), session.port, getRequest ("/g?token=MORE" + std::to_string (i)))), "HTTP/1.1 404 Not Found");
        EXPECT_EQ (statusLine (httpExchangeFrom (guesser.c_str(), session.port, getRequest ("/?token=" + session.code))), "HTTP/1.1 200 OK") << guesser;
    }

    // Fifteen upgrades with the cookie alone: refused, and not counted.
    const char* const phone = "127.0.0.70";
    const auto cookie = cookieFrom (httpExchangeFrom (phone, session.port, getRequest ("/?token=" + session.code)));
    ASSERT_FALSE (cookie.empty());
    for (int i = 0; i < 15; ++i)
        ASSERT_EQ (statusLine (httpExchangeFrom (phone, session.port, getRequest ("/", WsTestClient::defaultHeaders() + cookie))), "HTTP/1.1 401 Unauthorized") << i;
    EXPECT_EQ (statusLine (httpExchangeFrom (phone, session.port, getRequest ("/?token=" + session.code))), "HTTP/1.1 200 OK");
    SourcedConnection link (phone, session.port);
    ASSERT_TRUE (link.send (getRequest ("/?token=" + session.code, WsTestClient::defaultHeaders())));
    EXPECT_EQ (statusLine (link.readHead()), "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ (occurrences (process.stderrText(), "[SessionServer] Token brute-force"), 1) << process.stderrText();
    EXPECT_EQ (occurrences (process.stderrText(), "[SessionServer] Locked out "), 1);
}

// One address holds sixteen links with the code and never identifies. A phone still loads its
// page, its files and its link; then fifteen more phones, each on an address of its own, join too
// (a link waiting for room is tried again, as the viewer does). Every silent link is closed (to
// make room, or once it has not identified in time), and the sixteen phones' links stay.
TEST (SessionServerProgram, SixteenSilentLinksFromOneAddressKeepNoBandOut)
{
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto files = writeViewer (installed);
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    std::vector<std::unique_ptr<SourcedConnection>> silent;
    for (int i = 0; i < 16; ++i)
    {
        silent.push_back (std::make_unique<SourcedConnection> ("127.0.0.2", session.port));
        ASSERT_TRUE (silent.back()->send (getRequest ("/?token=" + session.code, WsTestClient::defaultHeaders())));
        ASSERT_EQ (statusLine (silent.back()->readHead()), "HTTP/1.1 101 Switching Protocols") << i;
    }

    std::vector<std::unique_ptr<SourcedConnection>> band;
    band.push_back (phoneJoins (session.port, "127.0.1.1", session.code, files, "Phone 1"));
    EXPECT_TRUE (session.waitFor ("SESSION_CLIENT_REQUEST", [] (const juce::var& v) { return v.getProperty ("clientName", {}).toString() == "Phone 1"; }));
    for (int p = 2; p <= 16; ++p)
    {
        const auto address = "127.0.1." + std::to_string (p);
        std::string head;
        for (int attempt = 0; attempt < 40 && head.empty(); ++attempt)
        {
            auto link = std::make_unique<SourcedConnection> (address.c_str(), session.port);
            ASSERT_TRUE (link->send (getRequest ("/?token=" + session.code, WsTestClient::defaultHeaders())));
            head = link->readHead();
            if (head.empty())
                std::this_thread::sleep_for (std::chrono::milliseconds (250));
            else
                band.push_back (std::move (link));
        }
        ASSERT_EQ (statusLine (head), "HTTP/1.1 101 Switching Protocols") << address;
        ASSERT_TRUE (band.back()->send (deviceText (R"({"type":"IDENTIFY","name":"Phone )" + std::to_string (p) + R"("})")));
    }
    // Their requests reach the operator in whatever order their links' threads post them.
    std::set<juce::String> requested;
    while (requested.size() < 15)
    {
        const auto request = session.waitFor ("SESSION_CLIENT_REQUEST");
        if (! request)
            break;
        requested.insert (request->getProperty ("clientName", {}).toString());
    }
    for (int p = 2; p <= 16; ++p)
        EXPECT_EQ (requested.count ("Phone " + juce::String (p)), 1u) << p;

    for (size_t i = 0; i < silent.size(); ++i)
        EXPECT_TRUE (silent[i]->waitUntilClosed (15000)) << i;
    const auto log = process.stderrText();
    EXPECT_EQ (occurrences (log, "[SessionServer] Closed a link that did not identify in time: ")
                   + occurrences (log, "[SessionServer] Closed a link not admitted to make room: "),
               16)
        << log;
    // Past every silent link's bound, every phone's link is still up.
    for (size_t i = 0; i < band.size(); ++i)
        EXPECT_TRUE (openAndQuiet (*band[i])) << i;
}

// Hosts without the code fill the waiting list with heads that never end, renewed as soon as they
// are closed: one from each of 96 addresses, then two from each of 48. A phone with the code gets
// its page, its six files and its link in every round.
TEST (SessionServerProgram, AWaitingListFullOfCodeLessHostsKeepsNoPhoneOut)
{
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto files = writeViewer (installed);
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    const struct { int addresses, perAddress; } rows[] = { { 96, 1 }, { 48, 2 } };
    int round = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (std::to_string (row.addresses) + " addresses of " + std::to_string (row.perAddress));
        std::atomic<bool> flooding { true };
        std::atomic<int> opened { 0 };
        std::thread flood ([&]
        {
            std::vector<std::unique_ptr<SourcedConnection>> heads ((size_t) (row.addresses * row.perAddress));
            while (flooding)
            {
                for (size_t i = 0; i < heads.size(); ++i)
                    if (heads[i] == nullptr || ! openAndQuiet (*heads[i]))
                    {
                        const auto address = "127.0.2." + std::to_string (1 + (int) i / row.perAddress);
                        heads[i] = std::make_unique<SourcedConnection> (address.c_str(), session.port);
                        heads[i]->send ("GET /viewer.html HTTP/1.1\r\nHost: 127.0.0.1\r\n");
                        ++opened;
                    }
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            }
        });
        ASSERT_TRUE (eventually ([&] { return opened.load() >= row.addresses * row.perAddress; }));
        const std::string gaveWay = "[SessionServer] Closed a connection whose request did not arrive";
        const auto gaveWayBefore = occurrences (process.stderrText(), gaveWay);
        for (int r = 0; r < 3; ++r, ++round)
        {
            const auto address = "127.0.3." + std::to_string (1 + round);
            const auto link = phoneJoins (session.port, address.c_str(), session.code, files, "Round " + std::to_string (round));
        }
        flooding = false;
        flood.join();
        // The phone's requests found the list full: heads of the flood gave way to them.
        EXPECT_GT (occurrences (process.stderrText(), gaveWay), gaveWayBefore);
    }
}
// A thousand connections from 50 addresses whose heads never end, each opened again as soon as the
// program closes it, keep the waiting list full. A band of 16 phones on addresses of their own
// joins beside them, every head of a page or file in two pieces 50 ms apart: every page, file and
// link comes whole. The flood's connections are pushed through as those of hosts whose heads do
// not arrive, and the program holds no more descriptors than its waiting list and the band need.
TEST (SessionServerProgram, SixteenPhonesJoinBesideAThousandUnfinishedHeadsFromFiftyAddresses)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed, { 200000, 180000, 160000, 140000, 120000, 100000 });
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();
    const auto descriptors = [pid = process.processId()]
    {
        int count = 0;
        if (auto* dir = ::opendir (("/proc/" + std::to_string (pid) + "/fd").c_str()))
        {
            while (const auto* entry = ::readdir (dir))
                count += entry->d_name[0] != '.' ? 1 : 0;
            ::closedir (dir);
        }
        return count;
    };

    UnfinishedHeads flood (session.port, "127.0.20.", 50, 20);
    const std::string pushedThrough = "gave way to a newcomer (its address's heads have not been arriving)";
    ASSERT_TRUE (eventually ([&] { return flood.headsSent() >= 1000 && occurrences (process.stderrText(), pushedThrough) > 0; }, 60000)) << flood.headsSent();

    std::atomic<bool> sampling { true };
    std::atomic<int> mostDescriptors { 0 };
    std::thread sampler ([&]
    {
        while (sampling)
        {
            mostDescriptors = std::max (mostDescriptors.load(), descriptors());
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
    });
    std::vector<JoinedPhone> phones;
    {
        const OperatorAdmitsPhones admits (process);
        phones = bandJoins (session.port, session.code, viewer, Band { .phones = 16, .splitHeads = true });
    }
    const auto closedBeside = flood.closedByServer();
    flood.stop();
    sampling = false;
    sampler.join();

    expectEveryPhoneWhole (phones, viewer);
    for (size_t p = 0; p < phones.size(); ++p)
        EXPECT_EQ (phones[p].linkAttempts, 1) << p;
    EXPECT_GT (closedBeside, 1000);
    // The waiting list's 96 sockets and the band's answers and links (each its socket and its wake
    // pipe): fewer than the flood's thousand connections.
    EXPECT_LT (mostDescriptors.load(), 1000);
    EXPECT_EQ (turnedAwayReported (process), 0);
}

// Three thousand connections whose heads never end, each from an address of its own and opened again
// as soon as the program closes it, keep the waiting list full and the listener's queue long. A
// phone joins beside them: its page, its six files and its link come whole, and the operator admits
// it. Each of the flood's addresses is known for heads that do not arrive, however many they are,
// so their connections give way first, and the flood is closed as it comes, never counted as
// phones turned away.
TEST (SessionServerProgram, APhoneJoinsBesideThreeThousandUnfinishedHeadsEachFromAnAddressOfItsOwn)
{
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto files = writeViewer (installed);
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    constexpr int addresses = 3000;
    UnfinishedHeads flood (session.port, "127.30.", addresses, 1);
    ASSERT_TRUE (eventually ([&] { return flood.headsSent() >= addresses; }, 60000)) << flood.headsSent();
    const std::string pushedThrough = "gave way to a newcomer (its address's heads have not been arriving)";
    EXPECT_TRUE (eventually ([&] { return occurrences (process.stderrText(), pushedThrough) > 0; }, 30000)) << "the flood's addresses are known";

    const auto closedBefore = flood.closedByServer();
    Session watcher (process);
    {
        // How long a page takes beside the flood (shown, not judged: a busy machine is slower).
        const auto pageAskedMs = juce::Time::getMillisecondCounterHiRes();
        const auto page = httpExchangeFrom ("127.0.3.2", session.port, getRequest ("/?token=" + session.code), 60000);
        EXPECT_EQ (statusLine (page), "HTTP/1.1 200 OK");
        std::printf ("a page beside the flood came in %.2f s\n", (juce::Time::getMillisecondCounterHiRes() - pageAskedMs) / 1000.0);
        const OperatorAdmitsPhones admits (process);
        const auto link = phoneJoins (session.port, "127.0.3.1", session.code, files, "Phone beside the flood");
        EXPECT_TRUE (watcher.waitFor ("SESSION_CLIENT_CONNECTED", [] (const juce::var& e) { return e.getProperty ("clientName", {}).toString() == "Phone beside the flood"; },
                                      30000)
                         .has_value());
    }
    const auto closedBeside = flood.closedByServer() - closedBefore;
    flood.stop();
    EXPECT_GT (closedBeside, 0) << "the flood went on beside the phone";
    EXPECT_GE (flood.closedByServer(), addresses);
    EXPECT_EQ (turnedAwayReported (process), 0);
}
} // namespace quorvelle::test
