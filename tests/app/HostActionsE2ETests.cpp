// The host services through `--bridge-stdio`: the GPU-mode guard across starts, the crash-dump
// rows, the start-up handshake, the diagnostics rows and the external-link opener.
#include "EndedProgram.h"

#include "platform/StorageRoot.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvelle::test
{
namespace
{
// Upper bound in milliseconds for each wait on a program's start-up event. A wait that finds its
// event returns sooner, so a generous value only costs time when a start fails.
constexpr int startupMs = 45000;

// Sends TEST_CONNECTION and waits for its answer: every earlier line has been handled by then.
bool roundTrip (ProgramProcess& program, int timeoutMs = 30000)
{
    // The count is taken before sending, so the search starts past older lines and a CONNECTED
    // answer from an earlier round trip cannot satisfy this one.
    const auto before = program.lines().size();
    program.send (makeObject ({ { "action", "TEST_CONNECTION" } }));
    return program.waitForEvent ([] (const juce::var& v) { return v.getProperty ("status", {}).toString() == "CONNECTED"; }, timeoutMs, before)
        .has_value();
}

// Counts what has been received up to now and does not wait. Call it after roundTrip(), or replies
// still under way are missed.
int countActions (const ProgramProcess& program, const juce::String& action)
{
    int n = 0;
    for (const auto& e : program.events())
        n += actionOf (e) == action ? 1 : 0;
    return n;
}

// Advances one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t occurrences (const std::string& text, const std::string& fragment)
{
    size_t n = 0;
    for (auto at = text.find (fragment); at != std::string::npos; at = text.find (fragment, at + 1))
        ++n;
    return n;
}

// Stderr is a pipe of its own: a line may trail the stdout answer that followed it. Waits (within
// a bound) until `fragment` appears `count` times, and returns how often it appeared.
size_t stderrOccurrences (const ProgramProcess& program, const std::string& fragment, size_t count)
{
    // The bound is 2000 polls of 5 ms, about 10 seconds. The result may be above `count` when
    // extra lines are already there, which lets callers compare for equality and catch duplicates.
    // On a timeout it is the lower number last seen.
    size_t seen = 0;
    for (int i = 0; i < 2000 && (seen = occurrences (program.stderrText(), fragment)) < count; ++i)
        juce::Thread::sleep (5);
    return seen;
}

// Gives an empty string for malformed Base64, so a comparison with a non-empty expected text fails
// instead of passing on partly decoded data.
juce::String decodeBase64 (const juce::String& text)
{
    juce::MemoryOutputStream decoded;
    if (! juce::Base64::convertFromBase64 (decoded, text))
        return {};
    return decoded.toUTF8();
}

// Later matches overwrite earlier ones. With no match the result is a void var, whose properties
// read as empty strings.
juce::var lastEvent (const ProgramProcess& program, const juce::String& action)
{
    juce::var found;
    for (const auto& e : program.events())
        if (actionOf (e) == action)
            found = e;
    return found;
}
} // namespace

// A run on --bridge-stdio starts no web view: the GPU-mode guard neither counts it as an
// unconfirmed start of the view nor takes its front end's FRONTEND_READY for a confirmed one. The
// state and the event log stay as the view's starts left them (three unconfirmed starts of the
// view are counted in WindowViewE2ETests).
TEST (HostGpuGuard, StdioRunsNeitherCountNorConfirmAStartOfTheWebView)
{
    const auto folder = getApplicationDataFolder();
    ASSERT_TRUE (folder.createDirectory());
    const auto stateFile = folder.getChildFile ("gpu-mode.json");
    const juce::String twoUnconfirmed = R"({"mode": "auto", "lastBootSucceeded": false, "consecutiveFailures": 1, )"
                                        R"("lastBootAt": "2026-01-02T10:00:00.000+00:00", "lastSuccessAt": "", )"
                                        R"("legacyAutoMigrated": false, "cleanupV2Migrated": true})";
    // The state must be on disk before the first program starts. It holds an unsuccessful last
    // boot and a non-zero failure count, so counting another start or confirming one would both
    // change the text.
    ASSERT_TRUE (stateFile.replaceWithText (twoUnconfirmed));

    // Each program object goes out of scope before the next is made, so the starts follow one
    // another and do not overlap.
    for (int start = 0; start < 3; ++start)
    {
        EndedProgram program;
        ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    }
    {
        EndedProgram program;
        ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
        program.send (makeObject ({ { "action", "FRONTEND_READY" } }));
        ASSERT_TRUE (roundTrip (program));
        // Shows that FRONTEND_READY really reached the handler. Without this check the unchanged
        // state file below could simply mean that the message was never processed.
        EXPECT_TRUE (program.waitForStderr ("[FRONTEND-READY] received from JS", startupMs)) << program.stderrText();
    }

    // Compares the raw text, so even a rewrite with equal values but other spacing or key order
    // fails.
    EXPECT_EQ (stateFile.loadFileAsString(), twoUnconfirmed);
    // The test does not remove this log itself, so it needs a data folder in which no earlier
    // start has written one.
    EXPECT_FALSE (folder.getChildFile ("logs").getChildFile ("gpu-events.log").exists());
}

TEST (HostCrashRows, PendingCrashesListsTheFolderAndDiscardDeletesOnlyAcceptedNames)
{
    EndedProgram program;
    const auto ready = program.waitForAction ("BACKEND_READY", startupMs);
    ASSERT_TRUE (ready.has_value()) << program.stderrText();
    // The root comes from the program's own BACKEND_READY event, so the test works on the folder
    // this process really uses.
    const juce::File root (program.events()[*ready]["storageRoot"].toString());
    const auto crashes = root.getChildFile ("crashes");
    // The handler made the folder at start; without it the list is empty.
    ASSERT_TRUE (crashes.isDirectory());
    // Removes the folder the program made at start, so that the first request below meets a
    // missing directory and not merely an empty one.
    ASSERT_TRUE (crashes.deleteRecursively());

    // Sends one request and returns the first PENDING_CRASHES_RESULT that arrives after it. On a
    // timeout the result is a void var, which fails the callers' checks on its contents.
    const auto ask = [&program] (const juce::var& request)
    {
        const auto before = program.lines().size();
        program.send (request);
        const auto index = program.waitForAction ("PENDING_CRASHES_RESULT", 30000, before);
        return index.has_value() ? program.events()[*index] : juce::var();
    };

    auto result = ask (makeObject ({ { "action", "GET_PENDING_CRASHES" } }));
    // A request without a requestId is still answered, with an empty id.
    EXPECT_EQ (result["requestId"].toString(), "");
    ASSERT_TRUE (result["crashes"].isArray());
    EXPECT_EQ (result["crashes"].size(), 0);

    ASSERT_TRUE (crashes.getChildFile ("a").createDirectory());
    // On Linux a backslash is an ordinary file name character, so "..\\x.dmp" is a file inside the
    // crash folder, while "a/b.dmp" lies in the subfolder made above.
    for (const char* name : { "crash-1.dmp", "x.DMP", "a/b.dmp", "..\\x.dmp", "x.txt" })
        ASSERT_TRUE (crashes.getChildFile (name).replaceWithText ("dump:" + juce::String (name)));
    // This file sits one level above the crash folder, where "../x.dmp" would lead if a discard
    // followed it.
    ASSERT_TRUE (root.getChildFile ("x.dmp").replaceWithText ("outside"));

    result = ask (makeObject ({ { "action", "GET_PENDING_CRASHES" }, { "requestId", "r1" } }));
    EXPECT_EQ (result["requestId"].toString(), "r1");
    std::map<juce::String, juce::var> byName;
    for (const auto& entry : *result["crashes"].getArray())
        byName[entry["name"].toString()] = entry;
    // Three of the five files are listed: the extension matches in either case, the .txt file is
    // left out, and the subfolder is not searched.
    ASSERT_EQ (byName.size(), 3u);
    for (const char* name : { "crash-1.dmp", "x.DMP", "..\\x.dmp" })
    {
        SCOPED_TRACE (name);
        ASSERT_EQ (byName.count (name), 1u);
        const auto& entry = byName[name];
        const auto file = crashes.getChildFile (name);
        EXPECT_EQ (entry["url"].toString(), "file://" + file.getFullPathName());
        EXPECT_EQ (decodeBase64 (entry["urlB64"].toString()), entry["url"].toString());
        EXPECT_EQ ((juce::int64) entry["sizeBytes"], file.getSize());
    }

    const auto before = program.lines().size();
    // Of these six names only "x.DMP" may delete anything. "..\\x.dmp" is refused although the
    // list offers it, and the empty name would resolve to the crash folder itself.
    for (const char* name : { "x.DMP", "a/b.dmp", "..\\x.dmp", "x.txt", "../x.dmp", "" })
        program.send (makeObject ({ { "action", "DISCARD_CRASH_DUMP" }, { "name", juce::String (name) } }));
    // The crash folder is worked on in the order asked: once a list asked after the discards is
    // answered, they are done.
    const auto after = ask (makeObject ({ { "action", "GET_PENDING_CRASHES" }, { "requestId", "after" } }));
    ASSERT_EQ (after["requestId"].toString(), "after");
    // A discard answers nothing. The start-up's deferred work still sends events of its own (log
    // lines, transport updates, device lists), so only replies about crash dumps count.
    std::string replies;
    const auto events = program.events();
    // The reply to the closing list request also contains "CRASH" in its action, so it is excluded
    // by its requestId.
    for (auto i = before; i < events.size(); ++i)
        if (const auto action = events[i]["action"].toString(); (action.contains ("CRASH") || action.contains ("DISCARD")) && events[i]["requestId"].toString() != "after")
            replies += juce::JSON::toString (events[i], true).toStdString() + "\n";
    EXPECT_EQ (replies, "") << "the discards answered";

    EXPECT_FALSE (crashes.getChildFile ("x.DMP").exists());
    for (const char* kept : { "crash-1.dmp", "a/b.dmp", "..\\x.dmp", "x.txt" })
        EXPECT_TRUE (crashes.getChildFile (kept).existsAsFile()) << kept;
    EXPECT_TRUE (root.getChildFile ("x.dmp").existsAsFile());
}

TEST (HostHandshake, FrontendReadyResendsBackendReadyEachTimeAndForgetsTheSeenIds)
{
    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();

    program.send (makeObject ({ { "action", "FRONTEND_READY" } }));
    program.send (makeObject ({ { "action", "FRONTEND_READY" } }));
    ASSERT_TRUE (roundTrip (program));
    // One BACKEND_READY from the start plus one for each of the two FRONTEND_READY messages makes
    // 3.
    EXPECT_EQ (countActions (program, "BACKEND_READY"), 3);
    EXPECT_EQ (stderrOccurrences (program, "[FRONTEND-READY] re-emitted BACKEND_READY", 2), 2u);

    // Sends 151 calls with messageId 0 to 150. The messageIds repeat in every round while the
    // prefix keeps the string ids apart, so replies can be counted per round. The unknown method
    // still gets a CORE_INVOKE_RESPONSE, which marks a call as handled.
    const auto invokeAll = [&program] (const juce::String& prefix)
    {
        for (int id = 0; id <= 150; ++id)
            program.send (makeObject ({ { "action", "CORE_INVOKE" }, { "id", prefix + juce::String (id) }, { "method", "NO_SUCH_METHOD" },
                                        { "payloadJson", "{}" }, { "messageId", id } }));
    };
    const auto answered = [&program] (const juce::String& prefix)
    {
        int n = 0;
        for (const auto& e : program.events())
            n += actionOf (e) == "CORE_INVOKE_RESPONSE" && e["id"].toString().startsWith (prefix) ? 1 : 0;
        return n;
    };

    invokeAll ("a");
    // Sent between the rounds so that "b" can reuse the messageIds of "a" and still be answered in
    // full: 151 + 151 = 302.
    program.send (makeObject ({ { "action", "FRONTEND_READY" } }));
    invokeAll ("b");
    ASSERT_TRUE (roundTrip (program));
    EXPECT_EQ (answered ("a") + answered ("b"), 302);

    // Without the handshake the 100 ids still remembered (51 to 150) are acknowledged, not run.
    invokeAll ("c");
    ASSERT_TRUE (roundTrip (program));
    // 151 calls less the 100 remembered ones leaves 51, those with messageId 0 to 50.
    EXPECT_EQ (answered ("c"), 51);
}

TEST (HostDiagnostics, VerboseStateAndBuildInfo)
{
    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();

    program.send (makeObject ({ { "action", "SET_VERBOSE_DIAG" }, { "enabled", true } }));
    // Leaving out "enabled" counts as false, so this second message switches the logs off again.
    program.send (makeObject ({ { "action", "SET_VERBOSE_DIAG" } }));
    program.send (makeObject ({ { "action", "DUMP_NATIVE_STATE" }, { "id", "s1" } }));
    program.send (makeObject ({ { "action", "GET_NATIVE_BUILD_INFO" }, { "id", "b1" } }));
    ASSERT_TRUE (roundTrip (program));

    // Waits for the later of the two lines first, so the stderr text copied next holds both and
    // their order can be compared.
    EXPECT_EQ (stderrOccurrences (program, "[VERBOSE-DIAG] hot-path logs OFF", 1), 1u);
    const auto stderrText = program.stderrText();
    const auto on = stderrText.find ("[VERBOSE-DIAG] hot-path logs ON");
    const auto off = stderrText.find ("[VERBOSE-DIAG] hot-path logs OFF");
    ASSERT_NE (on, std::string::npos);
    ASSERT_NE (off, std::string::npos);
    EXPECT_LT (on, off);

    const auto dump = lastEvent (program, "NATIVE_STATE_DUMP");
    EXPECT_EQ (dump["id"].toString(), "s1");
    EXPECT_TRUE (dump["state"].isObject());
    EXPECT_GT ((double) dump["state"]["deviceSampleRate"], 0.0);

    const auto info = lastEvent (program, "NATIVE_BUILD_INFO");
    juce::StringArray keys;
    for (const auto& property : info.getDynamicObject()->getProperties())
        keys.add (property.name.toString());
    // Pins the property order as well as the names, so adding, removing or moving a field in the
    // reply means changing this list too.
    EXPECT_EQ (keys.joinIntoString (","), "action,id,juceVersion,compiler,buildConfig,buildDate,exePath,exePathB64,exeSizeBytes,exeModifiedIso,"
                                          "osName,is64Bit,computerName,logonName,displayLanguage");
    EXPECT_EQ (info["id"].toString(), "b1");
    EXPECT_EQ (info["juceVersion"].toString(), "JUCE v7.0.5");
    // __GNUC__ is the major version that built this test, so the program must be built with the
    // same GCC major version.
    EXPECT_TRUE (info["compiler"].toString().startsWith ("GCC " + juce::String (__GNUC__) + "."));
    EXPECT_TRUE (info["buildConfig"].toString().isNotEmpty());
    const juce::File exe (info["exePath"].toString());
    // The reported path is the resolved one, so a symbolic link to the program is followed before
    // comparing.
    EXPECT_EQ (exe, juce::File (ProgramProcess::programPath()).getLinkedTarget());
    EXPECT_EQ (decodeBase64 (info["exePathB64"].toString()), info["exePath"].toString());
    EXPECT_EQ ((juce::int64) info["exeSizeBytes"], exe.getSize());
    EXPECT_TRUE ((bool) info["is64Bit"]);
    EXPECT_TRUE (info["osName"].toString().startsWith ("Linux"));
}

TEST (HostExternalUrl, TheOpenerGetsTheUrlUnchangedAsOneArgument)
{
    TempFolder temp;
    const auto bin = temp / "bin";
    ASSERT_TRUE (bin.createDirectory());
    const auto record = temp / "arguments.txt";
    const auto fake = bin.getChildFile ("xdg-open");
    ASSERT_TRUE (fake.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.getFullPathName() + ".tmp'\nmv '"
                                       + record.getFullPathName() + ".tmp' '" + record.getFullPathName() + "'\n",
                                       false, false, "\n"));
    ASSERT_TRUE (fake.setExecutePermission (true));
    const auto path = bin.getFullPathName() + ":" + juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");
    ::setenv ("PATH", path.toRawUTF8(), 1);

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    program.send (makeObject ({ { "action", "OPEN_EXTERNAL_URL" }, { "url", "javascript:x" } }));
    // A shell would replace $(id) with that command's output, so finding it intact in the record
    // shows that the URL was not expanded on the way.
    program.send (makeObject ({ { "action", "OPEN_EXTERNAL_URL" }, { "url", "https://a.test/?q=$(id)" } }));
    ASSERT_TRUE (roundTrip (program));

    // The round trip shows that the requests were handled, not that the launched script has
    // finished, so the record is polled for up to about 15 seconds.
    for (int i = 0; i < 3000 && ! record.existsAsFile(); ++i)
        juce::Thread::sleep (5);
    EXPECT_EQ (record.loadFileAsString(), "1\nhttps://a.test/?q=$(id)\n") << program.stderrText().substr (program.stderrText().find ("OPEN_EXTERNAL"));
    // This line is expected for both requests, the javascript: one included, so it does not tell
    // which of them reached the opener. The record checked above does that.
    EXPECT_EQ (stderrOccurrences (program, "[OAuth] OPEN_EXTERNAL_URL (browser launched)", 2), 2u);
}
} // namespace quorvelle::test
