// What a new user meets first: `--help` and a wrong argument, answered before the single-instance
// check, and the built-in console page at "/" of the loopback host when no front end is packaged.
#include "EndedProgram.h"
#include "LoopbackProgram.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quorvelle::test
{
namespace
{
std::string joined (const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

std::string statusLine (const std::string& answer) { return answer.substr (0, answer.find ("\r\n")); }
std::string headOf (const std::string& answer) { return answer.substr (0, answer.find ("\r\n\r\n") + 2); }
std::string bodyOf (const std::string& answer)
{
    const auto end = answer.find ("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr (end + 4);
}

juce::File sourceRoot()
{
    const char* root = std::getenv ("QUORVELLE_SOURCE_DIR");
    return root != nullptr ? juce::File (root) : juce::File();
}

// Every option the program reads and every environment variable, as the usage text names them.
const char* const usageNames[] = { "--bridge-stdio", "--frontend-port=<n>", "--open-browser", "--verbose", "--help", "HOME", "DISPLAY", "PATH", "TMPDIR",
                                   "QUORVELLE_VERBOSE", "QUORVELLE_UPDATE_FEED", "QUORVELLE_DEVTOOLS", "QUORVELLE_FORCE_SOFTWARE_GPU", "QUORVELLE_VIRTUAL_AUDIO",
                                   "OneDrive" };
} // namespace

// A copy already runs: a second launch would hand its command line over and exit 0 without a word.
// Help and a wrong argument are answered by the new process itself, before that check.
TEST (FirstRun, HelpAndUnknownOptionsAreAnsweredBeforeTheSingleInstanceCheck)
{
    EndedProgram running;
    ASSERT_TRUE (running.waitForAction ("BACKEND_READY", 45000).has_value()) << running.stderrText();

    for (const auto* option : { "--help", "-h" })
    {
        SCOPED_TRACE (option);
        ProgramProcess help ({ option });
        EXPECT_EQ (help.waitForExit (30000), 0);
        const auto text = joined (help.lines());
        EXPECT_EQ (text.rfind ("Usage: quorvelle [options]", 0), 0u) << text;
        for (const auto* name : usageNames)
            EXPECT_NE (text.find (name), std::string::npos) << name;
        EXPECT_EQ (help.stderrText().find ("already running"), std::string::npos) << help.stderrText();
    }

    // Arguments a test or script could pass by mistake, and the port option with a value that is
    // not a port.
    const std::vector<std::vector<std::string>> refused { { "--no-such-option" }, { "--bridge-stdio", "--quiet" }, { "stray" },
                                                          { "--frontend-port" }, { "--frontend-port=abc" }, { "--frontend-port=70000" },
                                                          { "--frontend-port=" } };
    for (const auto& arguments : refused)
    {
        SCOPED_TRACE (arguments.back());
        ProgramProcess wrong (arguments);
        EXPECT_EQ (wrong.waitForExit (30000), 2);
        EXPECT_TRUE (wrong.lines().empty());
        const auto text = wrong.stderrText();
        EXPECT_NE (text.find ("quorvelle: unknown option or bad value \"" + arguments.back() + "\""), std::string::npos) << text;
        for (const auto* name : usageNames)
            EXPECT_NE (text.find (name), std::string::npos) << name;
    }

    // The running copy still answers.
    const auto from = running.lines().size();
    running.send (std::string (R"({"action":"TEST_CONNECTION"})"));
    EXPECT_TRUE (running.waitForEvent ([] (const juce::var& v) { return v.getProperty ("status", {}).toString() == "CONNECTED"; }, 30000, from));
}

TEST (FirstRun, TheConsolePageIsServedAtTheRootWithItsScriptAndStyle)
{
    LoopbackProgram program;
    ASSERT_NE (program.port, 0) << program.process.stderrText();
    const auto cookie = program.cookieHeader();

    const auto page = program.get ("/", cookie);
    ASSERT_EQ (statusLine (page), "HTTP/1.1 200 OK") << page;
    const auto head = headOf (page);
    EXPECT_NE (head.find ("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << head;
    EXPECT_NE (head.find ("Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self';"), std::string::npos) << head;
    EXPECT_NE (head.find ("connect-src 'self' ws://127.0.0.1:" + std::to_string (program.port) + ";"), std::string::npos) << head;

    // The bridge script comes first in the head; the version is the program's own.
    const auto body = bodyOf (page);
    EXPECT_NE (body.find ("<head><script src=\"/__host/bridge.js\"></script>"), std::string::npos);
    EXPECT_NE (body.find ("<meta name=\"quorvelle-version\" content=\"1.0.0\">"), std::string::npos);
    EXPECT_EQ (body.find ("@QUORVELLE_VERSION@"), std::string::npos);
    EXPECT_NE (head.find ("Content-Length: " + std::to_string (body.size()) + "\r\n"), std::string::npos) << head;

    // Script and style are the repository's files, byte for byte.
    const auto folder = sourceRoot().getChildFile ("app/console");
    ASSERT_TRUE (folder.isDirectory());
    const struct
    {
        const char* target;
        const char* file;
        const char* type;
    } assets[] = { { "/__host/console/console.js", "console.js", "text/javascript; charset=utf-8" },
                   { "/__host/console/console.css", "console.css", "text/css; charset=utf-8" } };
    for (const auto& asset : assets)
    {
        SCOPED_TRACE (asset.target);
        const auto answer = program.get (asset.target, cookie);
        ASSERT_EQ (statusLine (answer), "HTTP/1.1 200 OK");
        EXPECT_NE (headOf (answer).find (std::string ("Content-Type: ") + asset.type + "\r\n"), std::string::npos);
        EXPECT_EQ (bodyOf (answer), folder.getChildFile (asset.file).loadFileAsString().toStdString());
    }

    // Only "/" falls back to the page; other paths keep the front end's answers.
    EXPECT_EQ (statusLine (program.get ("/index.html", cookie)), "HTTP/1.1 404 Not Found");
    EXPECT_EQ (statusLine (program.get ("/__host/console/other.js", cookie)), "HTTP/1.1 404 Not Found");
    EXPECT_EQ (statusLine (program.get ("/")), "HTTP/1.1 403 Forbidden"); // the page needs the cookie like any other
}

TEST (FirstRun, APackagedFrontEndWinsOverTheConsolePage)
{
    // The real binary, hard-linked beside a "frontend" folder (inside the build folder: a hard link
    // cannot cross file systems).
    const auto tree = juce::File (juce::String (ProgramProcess::programPath())).getParentDirectory().getChildFile ("first-run-" + juce::String (::getpid()));
    struct Cleanup
    {
        juce::File folder;
        ~Cleanup() { folder.deleteRecursively(); }
    } cleanup { tree };
    ASSERT_TRUE (tree.getChildFile ("frontend").createDirectory());
    const auto program = tree.getChildFile ("quorvelle");
    ASSERT_EQ (::link (ProgramProcess::programPath().c_str(), program.getFullPathName().toRawUTF8()), 0) << strerror (errno);
    ASSERT_TRUE (tree.getChildFile ("frontend/index.html").replaceWithText ("<html><head><title>packaged</title></head><body></body></html>"));

    LoopbackProgram host (program.getFullPathName().toStdString());
    ASSERT_NE (host.port, 0) << host.process.stderrText();
    const auto cookie = host.cookieHeader();
    const auto page = host.get ("/", cookie);
    ASSERT_EQ (statusLine (page), "HTTP/1.1 200 OK");
    EXPECT_EQ (bodyOf (page), "<html><head><script src=\"/__host/bridge.js\"></script><title>packaged</title></head><body></body></html>");
    EXPECT_EQ (headOf (page).find ("default-src 'none'"), std::string::npos); // the packaged page's own policy
}
} // namespace quorvelle::test
