// The song logic core's methods over the payloads a front end sends (the bridge's CORE_INVOKE):
// the Live set import (XML text, and gzip-compressed files as Base64), CSV section and tempo
// lists, USB descriptors, song options, the cue clipboard, boundary decisions, count-ins, timing
// maps, chord charts; and the automation records the engine reads from the same payloads.
//
// Input: one byte choosing the method (its place in the method table; one more for automation),
// one byte choosing the form, then either the payload's JSON text (parsed as the bridge parses it)
// or, for a method that reads one text or one block of bytes, that text or those bytes, which the
// harness puts in the member the method reads.

#include "FuzzSupport.h"

#include "core/Automation.h"
#include "core/CoreService.h"

namespace core = quorvelle::core;

namespace
{
// The member holding a method's main text; "base64:" members get the raw bytes Base64-encoded.
std::string_view rawMember (std::string_view method)
{
    static const std::pair<std::string_view, std::string_view> members[] = {
        { "parseAbletonXML", "xmlText" },         { "parseAbletonFile", "base64:bytesBase64" },
        { "parseCSVSections", "csvText" },        { "mapMarkerToSectionType", "name" },
        { "isCountSection", "name" },             { "countSyllables", "text" },
        { "transposeChord", "chord" },            { "transformChordLine", "line" },
        { "getSongKeyIndex", "songKey" },         { "parseChordChart", "rawText" },
        { "parseUsbDescriptors", "base64:rawDescriptorsB64" },
    };
    for (const auto& [name, member] : members)
        if (name == method)
            return member;
    return {};
}

void runAutomation (const core::Json& payload)
{
    const auto member = [&] (const char* key) { return payload.is_object() && payload.contains (key) ? payload[key] : core::Json(); };
    const auto cues = core::readAutomationCues (member ("cues"));
    const auto base = core::readAutomationBaseState (member ("baseState"));
    const auto overrides = core::readAutomationOverrides (member ("overrides"));
    const auto songMap = core::readAutomationSongMap (member ("songMap"));
    const auto number = [&] (const char* key, double fallback)
    {
        const auto value = member (key);
        return value.is_number() ? value.get<double>() : fallback;
    };
    const auto state = core::evaluateAutomation (cues, number ("time", 4.0), number ("bpm", 120.0), base, overrides, songMap);
    juce::ignoreUnused (core::automationStateToJson (state).dump (-1, ' ', false, core::Json::error_handler_t::replace));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const auto table = core::coreMethodTable();
    const auto choice = data[0] % (table.size() + 1);
    const bool raw = (data[1] & 1) != 0;
    const std::string_view rest (reinterpret_cast<const char*> (data + 2), size - 2);

    core::Json payload;
    const auto method = choice < table.size() ? table[choice].name : std::string_view ("automation");
    const auto member = rawMember (method);
    if (raw && ! member.empty())
    {
        payload = core::Json::object();
        if (member.substr (0, 7) == "base64:")
            payload[std::string (member.substr (7))] = juce::Base64::toBase64 (rest.data(), rest.size()).toStdString();
        else
            payload[std::string (member)] = std::string (rest);
        payload["bpm"] = 120.0;
    }
    else
    {
        try
        {
            payload = core::Json::parse (rest, nullptr, true, false);
        }
        catch (const core::Json::exception&)
        {
            return 0; // the bridge answers a parse error
        }
    }

    if (choice == table.size())
        runAutomation (payload);
    else
        juce::ignoreUnused (core::invokeCoreMethodToJson (method, payload));
    return 0;
}
