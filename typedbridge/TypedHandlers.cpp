/*
 * Turns the typed messages of a TypedBridge into the action objects that one shared request
 * function understands. Installation fills the bridge's slots group by group; a slot that fires
 * then copies its arguments into a new juce object, names the action and calls that function
 * directly, on the same thread. A few messages carry JSON text instead, which is parsed and, for
 * whole actions, relabelled rather than rebuilt. Optional fields are left out at their defaults,
 * and the test for "default" differs from field to field, so a missing key and a zero value are
 * different things to the receiver. Between calls the handlers keep only their copy of the
 * function, and the key cache is per thread.
 */
#include "typedbridge/TypedHandlers.h"

#include "typedbridge/TypedMessages_generated.h"
#include "platform/Utf8Text.h"

#include <cmath>
#include <cstring>
#include <unordered_map>

namespace quorvelle
{
namespace
{
using Sink = std::function<void (const juce::var& request)>;
using TB = TypedBridge;

// The length of a string field's text: its bytes up to the first zero byte.
size_t textLength (const std::string& s) { return ::strnlen (s.data(), s.size()); }

// The text of a string field: its UTF-8 bytes up to the first zero byte.
juce::String str (const std::string& s) { return platform::textFromBytes (s); }

// An f32 widened exactly to a double.
juce::var f32 (float value) { return juce::var ((double) value); }

// A new object whose properties keep the order in which they are set.
class Obj
{
public:
    // With no action the object starts empty, which is how the nested objects and array elements
    // are made. With one, "action" is set before anything else and so becomes the first property.
    explicit Obj (const char* action = nullptr)
    {
        if (action != nullptr)
            set ("action", action);
    }

    // Returns the object itself so that calls can be chained. In a chain that begins with a
    // temporary, the reference is good only until the end of that full expression, so var() has to
    // be called within it.
    Obj& set (const char* key, const juce::var& value)
    {
        object->setProperty (identifier (key), value);
        return *this;
    }

    // For names that come from a message. They must not go through the literal overload, because
    // its cache is keyed by address, and the address of a temporary string can later hold a
    // different text.
    Obj& set (const juce::Identifier& key, const juce::var& value)
    {
        object->setProperty (key, value);
        return *this;
    }

    // Needed because juce::var has no constructor from std::string; the text is converted to a
    // juce::String first.
    Obj& set (const char* key, const std::string& value) { return set (key, juce::var (str (value))); }
    // The value goes through juce::String's plain char constructor, which expects ASCII, so pass
    // only ASCII literals here.
    Obj& set (const char* key, const char* value) { return set (key, juce::var (juce::String (value))); }

    // An optional text field: set only when its text is not empty.
    Obj& setUnlessEmpty (const char* key, const std::string& value)
    {
        // The test is made on the converted text, not on the raw bytes, so a field that begins
        // with a zero byte counts as empty and its key is left out.
        const auto text = str (value);
        return text.isEmpty() ? *this : set (key, juce::var (text));
    }

    // The var takes its own counted reference, so the object outlives this builder. It is the same
    // object and not a copy: a property set after this call would also show up in the var already
    // handed out.
    juce::var var() const { return juce::var (object.get()); }

private:
    // The keys are string literals: each one's Identifier is looked up in the global string pool
    // once per thread, not once per property.
    static const juce::Identifier& identifier (const char* literal)
    {
        // The map hashes the pointer, not the characters. Two equal literals at different
        // addresses merely take two entries with equal Identifiers, but a key whose storage is
        // reused would find the wrong name. Being thread_local, the map needs no lock.
        thread_local std::unordered_map<const char*, juce::Identifier> cache;
        auto found = cache.find (literal);
        if (found == cache.end())
            found = cache.emplace (literal, juce::Identifier (literal)).first;
        // The reference stays valid when later insertions grow the table, because unordered_map
        // does not move its elements on a rehash.
        return found->second;
    }

    // Reference counted, so copying an Obj gives a second handle to the same properties, not a
    // second set of them.
    juce::DynamicObject::Ptr object { new juce::DynamicObject() };
};

// The deepest nesting a field's JSON text may have; deeper texts count as invalid.
constexpr int maxJsonDepth = 512;

// The field's JSON text, parsed strictly; an empty var for a text that does not parse. JUCE's own
// parser is not used here: its integer reading overflows on a literal of more than 18 digits.
juce::var parseJsonText (const std::string& s)
{
    // Only the bytes before the first zero byte are parsed. Callers cannot tell a failed parse
    // from a JSON null by this result, as both come out as a var that holds no object.
    return platform::parseJsonLine (s.data(), textLength (s), maxJsonDepth).value_or (juce::var());
}

// Types whose whole action travels as JSON text: the parsed object, renamed to `action`; nothing
// at all when the text is not a JSON object.
void sendJsonAction (const Sink& sink, const std::string& json, const char* action)
{
    // Handles LOAD_SONG and the other messages whose fields are not known here. A text holding a
    // number, a string or an array ends at the check below without a call to the sink, just like
    // one that does not parse.
    const auto parsed = parseJsonText (json);
    auto* object = parsed.getDynamicObject();
    if (object == nullptr || parsed.isArray())
        return;
    // Overwrites an "action" that the text already has, in its place, or else appends one at the
    // end. So {"id":7} becomes {"id":7,"action":"LOAD_SONG"}, and the receiver cannot count on the
    // action coming first. The change reaches the sink because the var and the pointer share one
    // object.
    object->setProperty ("action", action);
    sink (parsed);
}

// A handler for a table with nothing beyond its leading string.
TB::TextSlot bare (const Sink& sink, const char* action)
{
    // The string argument is ignored. The closure copies the sink but keeps only the pointer of
    // the action, which must therefore be a string literal or otherwise outlive the bridge's slot.
    return [sink, action] (const std::string&) { sink (Obj (action).var()); };
}

// A TRANSPORT_CONTROL object with its command.
Obj transport (const char* command)
{
    // Transport messages share one action and are told apart by "command", which follows it as the
    // second property.
    Obj o ("TRANSPORT_CONTROL");
    o.set ("command", command);
    return o;
}

// The section and count-in fields that PLAY and SEEK share, each left out at its default.
template <typename Args>
void setSectionAndCountIn (Obj& o, const Args& a)
{
    // A template because the argument types of PLAY and SEEK are separate structs that merely have
    // these field names in common. The numeric tests ask for more than zero, so zero, a negative
    // number and a NaN tempo are left out.
    o.setUnlessEmpty ("sectionKey", a.sectionKey);
    if (a.sectionPreRoll) o.set ("sectionPreRoll", true);
    if (a.countInBpm > 0.0) o.set ("countInBpm", a.countInBpm);
    if (a.countInNumerator > 0) o.set ("countInNumerator", a.countInNumerator);
    if (a.countInDenominator > 0) o.set ("countInDenominator", a.countInDenominator);
}

// The handlers capture the sink by value. The reference passed in is only good during
// installation, while the slots are called long after it, so capturing by reference would leave
// them dangling.
void installTransport (TB& b, const Sink& sink)
{
    b.onPlay = [sink] (const TB::PlayArgs& a)
    {
        auto o = transport ("PLAY");
        if (a.fromStart) o.set ("fromStart", true);
        if (a.forceCountIn) o.set ("forceCountIn", true);
        // Zero is a real position here and is sent; a negative value means that none was given.
        // For example 0.0 yields the key with 0.0, and -1.0 yields no key.
        if (a.startPosition >= 0.0) o.set ("startPosition", a.startPosition);   // false for NaN
        setSectionAndCountIn (o, a);
        if (a.countInTruncateSec > 0.0) o.set ("countInTruncateSec", a.countInTruncateSec);
        sink (o.var());
    };

    b.onPause = [sink] (const std::string&) { sink (transport ("PAUSE").var()); };
    b.onStop = [sink] (const std::string&) { sink (transport ("STOP").var()); };
    b.onResume = [sink] (const std::string&) { sink (transport ("RESUME").var()); };

    b.onSeek = [sink] (const TB::SeekArgs& a)
    {
        auto o = transport ("SEEK");
        // Unlike the start position of PLAY, the target of a seek is sent whatever its value,
        // negative numbers included.
        o.set ("position", a.position);
        setSectionAndCountIn (o, a);
        sink (o.var());
    };

    b.onLoopSeek = [sink] (const TB::LoopSeekArgs& a) { sink (transport ("LOOP_SEEK").set ("position", a.position).var()); };
    b.onFadeIn = [sink] (const TB::FadeArgs& a) { sink (transport ("FADE_IN").set ("duration", a.duration).var()); };
    b.onFadeOut = [sink] (const TB::FadeArgs& a) { sink (transport ("FADE_OUT").set ("duration", a.duration).var()); };

    b.onSetLoopRegion = [sink] (const TB::SetLoopRegionArgs& a)
    {
        auto o = transport ("SET_LOOP_REGION");
        o.set ("active", a.active);
        // The bounds are sent only for an active region. When it is switched off, the message
        // holds just "active" set to false, and the bounds in the arguments are ignored.
        if (a.active)
            o.set ("start", a.start).set ("end", a.end);
        sink (o.var());
    };

    // Makes a handler for a given command. The inner lambda copies the sink and the literal's
    // pointer, so it stays usable after this local factory is gone when the function returns.
    auto boundarySeek = [sink] (const char* command)
    {
        return [sink, command] (const TB::SetBoundarySeekArgs& a)
        {
            auto o = transport (command);
            o.set ("active", a.active);
            if (a.active)
                o.set ("triggerTime", a.triggerTime).set ("targetPosition", a.targetPosition);
            sink (o.var());
        };
    };
    b.onSetBoundarySeek = boundarySeek ("SET_BOUNDARY_SEEK");
    b.onSetBoundarySeekSa = boundarySeek ("SET_BOUNDARY_SEEK_SA");
}

void installMix (TB& b, const Sink& sink)
{
    // Master, guide and metronome are sent only if their flag is set, so that a group missing from
    // the message is not taken for one at volume zero or unmuted. The three lists are sent even
    // when they are empty.
    b.onBatchMixState = [sink] (const TB::BatchMixStateArgs& a)
    {
        Obj o ("BATCH_MIX_STATE");
        if (a.hasMaster)
            o.set ("master", Obj().set ("volume", f32 (a.masterVolume)).var());
        if (a.hasGuide)
            o.set ("guide", Obj().set ("volume", f32 (a.guideVolume)).set ("muted", a.guideMuted).set ("soloed", a.guideSoloed).var());
        if (a.hasMetronome)
            o.set ("metronome", Obj().set ("muted", a.metronomeMuted).set ("soloed", a.metronomeSoloed).var());

        juce::Array<juce::var> tracks, buses, overrides;
        // Reserves the room once, since the final count is known. The cast is there because
        // juce::Array counts in int.
        tracks.ensureStorageAllocated ((int) a.tracks.size());
        for (const auto& t : a.tracks)
            tracks.add (Obj().set ("id", t.id).set ("volume", f32 (t.volume)).set ("muted", t.muted).set ("soloed", t.soloed).var());
        for (const auto& bus : a.buses)
            buses.add (Obj().set ("groupId", bus.groupId).set ("volume", f32 (bus.volume)).var());
        for (const auto& s : a.seqGuideOverrides)
            overrides.add (Obj().set ("id", s.id).set ("volume", f32 (s.volume)).set ("muted", s.muted).var());

        // Converting an array to a var copies it as it stands, so these calls must come after the
        // loops; elements added later would not reach the message.
        o.set ("tracks", tracks).set ("buses", buses).set ("seqGuideOverrides", overrides);
        sink (o.var());
    };

    // Volumes are widened, not rounded to a short decimal: a float set to 0.1 arrives as about
    // 0.10000000149. Code that compares it with a double literal needs a tolerance.
    b.onSetTrackVolume = [sink] (const TB::SetTrackVolumeArgs& a) { sink (Obj ("SET_TRACK_VOLUME").set ("id", a.id).set ("volume", f32 (a.volume)).var()); };
    b.onSetTrackMute = [sink] (const TB::SetTrackMuteArgs& a) { sink (Obj ("SET_TRACK_MUTE").set ("id", a.id).set ("muted", a.muted).var()); };
    b.onSetTrackSolo = [sink] (const TB::SetTrackSoloArgs& a) { sink (Obj ("SET_TRACK_SOLO").set ("id", a.id).set ("soloed", a.soloed).var()); };

    // These three factories serve slots that share an argument type and differ only in their
    // action name. Each product owns its copy of the sink, as with the boundary seeks.
    auto volume = [sink] (const char* action) { return [sink, action] (const TB::SetVolumeArgs& a) { sink (Obj (action).set ("volume", f32 (a.volume)).var()); }; };
    auto mute = [sink] (const char* action) { return [sink, action] (const TB::SetMuteArgs& a) { sink (Obj (action).set ("muted", a.muted).var()); }; };
    auto solo = [sink] (const char* action) { return [sink, action] (const TB::SetSoloArgs& a) { sink (Obj (action).set ("soloed", a.soloed).var()); }; };
    b.onSetMasterVolume = volume ("SET_MASTER_VOLUME");
    b.onSetGuideVolume = volume ("SET_GUIDE_VOLUME");
    b.onSetGuideMute = mute ("SET_GUIDE_MUTE");
    b.onSetGuideSolo = solo ("SET_GUIDE_SOLO");
    b.onSetMetronomeMute = mute ("SET_METRONOME_MUTE");
    b.onSetMetronomeSolo = solo ("SET_METRONOME_SOLO");

    b.onUpdateMetronome = [sink] (const TB::UpdateMetronomeArgs& a)
    {
        Obj o ("UPDATE_METRONOME");
        o.set ("volume", f32 (a.volume));
        o.setUnlessEmpty ("sound", a.sound);
        // One flag covers all four levels, so they are sent together or not at all. Without it the
        // receiver gets no level, rather than four zeros.
        if (a.hasSubdivisionVolumes)
            o.set ("accentVol", f32 (a.accentVol)).set ("quarterVol", f32 (a.quarterVol))
             .set ("eighthVol", f32 (a.eighthVol)).set ("sixteenthVol", f32 (a.sixteenthVol));
        sink (o.var());
    };

    auto source = [sink] (const char* action)
    {
        // The boolean becomes one of two texts, "INT" for true and "SEQ" for false; the receiver
        // compares text, so the spelling is part of the contract.
        return [sink, action] (const TB::SetSourceArgs& a) { sink (Obj (action).set ("source", a.internal ? "INT" : "SEQ").var()); };
    };
    b.onSetClickSource = source ("SET_CLICK_SOURCE");
    b.onSetGuideSource = source ("SET_GUIDE_SOURCE");

    auto enabled = [sink] (const char* action) { return [sink, action] (const TB::SetEnabledArgs& a) { sink (Obj (action).set ("enabled", a.enabled).var()); }; };
    b.onSetCountIn = enabled ("SET_COUNT_IN");
    b.onSetSectionAnnounceFullbar = enabled ("SET_SECTION_ANNOUNCE_FULLBAR");

    b.onStartCountIn = [sink] (const TB::StartCountInArgs& a)
    {
        Obj o ("START_COUNT_IN");
        // Tempo and meter are sent even at zero here, while the count-in fields of PLAY and SEEK
        // drop such values.
        o.set ("bpm", a.bpm).set ("numerator", a.numerator).set ("denominator", a.denominator);
        o.setUnlessEmpty ("sectionKey", a.sectionKey);
        sink (o.var());
    };

    b.onStopCountIn = bare (sink, "STOP_COUNT_IN");

    b.onSetTimeSignature = [sink] (const TB::SetTimeSignatureArgs& a)
    {
        sink (Obj ("SET_TIME_SIGNATURE").set ("numerator", a.numerator).set ("denominator", a.denominator).var());
    };

    b.onSetTimeSignatureMap = [sink] (const TB::SetTimeSignatureMapArgs& a)
    {
        // An array, not a keyed object, so the entries keep the order of the message and two with
        // the same time both survive.
        juce::Array<juce::var> map;
        for (const auto& e : a.map)
            map.add (Obj().set ("time", e.time).set ("numerator", e.numerator).set ("denominator", e.denominator).var());
        sink (Obj ("SET_TIME_SIGNATURE_MAP").set ("map", map).var());
    };

    b.onSetBusVolume = [sink] (const TB::SetBusVolumeArgs& a)
    {
        sink (Obj ("SET_BUS_VOLUME").set ("groupId", a.groupId).set ("volume", f32 (a.volume)).var());
    };

    // Keyed objects: a repeated name keeps its first place and takes the last value.
    b.onSetBusRouting = [sink] (const TB::SetBusRoutingArgs& a)
    {
        Obj routing;
        for (const auto& e : a.routing)
        {
            // A bus without channels still gets the key, with an empty array. The list is filled
            // before it is set, because setting it takes a copy.
            juce::Array<juce::var> channels;
            for (int c : e.channels)
                channels.add (c);
            // With ids "a", "b", "a" in the message, the result lists "a" then "b", and "a" has
            // the mode and channels of the third entry.
            routing.set (juce::Identifier (str (e.id)), Obj().set ("mode", e.mode).set ("channels", channels).var());
        }
        sink (Obj ("SET_BUS_ROUTING").set ("routing", routing.var()).var());
    };

    b.onSetChannelOverrides = [sink] (const TB::SetChannelOverridesArgs& a)
    {
        Obj overrides;
        // The value is wrapped by hand because the overload that takes an Identifier accepts only
        // a var.
        for (const auto& e : a.overrides)
            overrides.set (juce::Identifier (str (e.key)), juce::var (str (e.value)));
        sink (Obj ("SET_CHANNEL_OVERRIDES").set ("overrides", overrides.var()).var());
    };
}

void installSongAndPads (TB& b, const Sink& sink)
{
    b.onLoadSong = [sink] (const TB::LoadSongArgs& a) { sendJsonAction (sink, a.json, "LOAD_SONG"); };
    b.onPreloadSong = [sink] (const TB::PreloadSongArgs& a) { sendJsonAction (sink, a.json, "PRELOAD_SONG"); };
    b.onStartClickSection = [sink] (const TB::StartClickSectionArgs& a) { sendJsonAction (sink, a.json, "START_CLICK_SECTION"); };

    b.onActivatePreloaded = [sink] (const TB::ActivatePreloadedArgs& a)
    {
        Obj o ("ACTIVATE_PRELOADED");
        o.set ("songId", a.songId);
        if (a.autoPlay) o.set ("autoPlay", true);
        // The reverse of PLAY's rule: zero is the default and is left out, while any other number
        // is sent. So 0.0 gives no key, and -2.5 is passed on for the receiver to deal with.
        if (a.startPosition != 0.0) o.set ("startPosition", a.startPosition);   // true for NaN
        if (a.fastReset) o.set ("fastReset", true);
        sink (o.var());
    };

    b.onCancelPreload = bare (sink, "CANCEL_PRELOAD");
    b.onCancelLoad = bare (sink, "CANCEL_LOAD");
    b.onPreserveSession = bare (sink, "PRESERVE_SESSION");
    b.onCancelClickSection = bare (sink, "CANCEL_CLICK_SECTION");
    b.onClickSectionDeactivateLoop = bare (sink, "CLICK_SECTION_DEACTIVATE_LOOP");
    b.onClickSectionReactivateLoop = bare (sink, "CLICK_SECTION_REACTIVATE_LOOP");
    b.onReleaseAllPads = bare (sink, "RELEASE_ALL_PADS");

    b.onSetClickSectionRepeat = [sink] (const TB::ClickEntryArgs& a)
    {
        // The same argument type serves two messages, and its one value is named "repeat" here but
        // "enabled" in the loop message below. The receiver depends on that difference.
        sink (Obj ("SET_CLICK_SECTION_REPEAT").set ("entryId", a.entryId).set ("repeat", a.value).var());
    };
    b.onSetClickSectionLoop = [sink] (const TB::ClickEntryArgs& a)
    {
        sink (Obj ("SET_CLICK_SECTION_LOOP").set ("entryId", a.entryId).set ("enabled", a.value).var());
    };

    b.onSetClickSectionNextSeekTarget = [sink] (const TB::SetClickSectionNextSeekTargetArgs& a)
    {
        Obj o ("SET_CLICK_SECTION_NEXT_SEEK_TARGET");
        o.set ("entryId", a.entryId).set ("target", a.target);
        o.setUnlessEmpty ("warningIndicationId", a.warningIndicationId);
        o.setUnlessEmpty ("warningSectionName", a.warningSectionName);
        sink (o.var());
    };

    b.onUpdatePad = [sink] (const TB::UpdatePadArgs& a)
    {
        // Only pad 1 selects UPDATE_PAD; every other number, zero included, selects UPDATE_PAD2.
        Obj o (a.pad == 1 ? "UPDATE_PAD" : "UPDATE_PAD2");
        // An empty file name is sent as an empty text, whereas an empty key is left out on the
        // next line.
        o.set ("enabled", a.enabled).set ("file", a.file).set ("volume", f32 (a.volume)).set ("fadeTime", f32 (a.fadeTime));
        o.setUnlessEmpty ("key", a.key);
        sink (o.var());
    };

    b.onPreloadPad = [sink] (const TB::PadFileArgs& a) { sink (Obj ("PRELOAD_PAD").set ("file", a.file).var()); };
    b.onReleasePad = [sink] (const TB::PadFileArgs& a) { sink (Obj ("RELEASE_PAD").set ("file", a.file).var()); };
    b.onSetPadMasterVolume = [sink] (const TB::PadVolumeArgs& a) { sink (Obj ("SET_PAD_MASTER_VOLUME").set ("volume", f32 (a.volume)).var()); };
    b.onSetPadMasterLpf = [sink] (const TB::PadFrequencyArgs& a) { sink (Obj ("SET_PAD_MASTER_LPF").set ("frequency", f32 (a.frequency)).var()); };
    b.onSetPadMasterHpf = [sink] (const TB::PadFrequencyArgs& a) { sink (Obj ("SET_PAD_MASTER_HPF").set ("frequency", f32 (a.frequency)).var()); };
    b.onSetContinuePad = [sink] (const TB::SetContinuePadArgs& a) { sink (Obj ("SET_CONTINUE_PAD").set ("pad1", a.pad1).set ("pad2", a.pad2).var()); };

    b.onUpdateGuideState = [sink] (const TB::UpdateGuideStateArgs& a)
    {
        sink (Obj ("UPDATE_GUIDE_STATE").set ("looping", a.looping).set ("repeating", a.repeating).set ("queuedSection", a.queuedSection).var());
    };

    b.onUpdateSections = [sink] (const TB::UpdateSectionsArgs& a)
    {
        juce::Array<juce::var> sections;
        for (const auto& s : a.sections)
        {
            // Each section needs an object of its own. A single builder reused across the loop
            // would put the same shared object in every element, and all would show the last
            // section.
            Obj e;
            e.set ("name", s.name).set ("startTime", s.startTime).set ("type", s.type);
            // A trigger time of zero counts as not given, as do negative numbers and NaN. The
            // receiver sees the key only for times above zero.
            if (s.triggerTime > 0.0)
                e.set ("triggerTime", s.triggerTime);
            sections.add (e.var());
        }
        sink (Obj ("UPDATE_SECTIONS").set ("sections", sections).var());
    };
}

void installWindowFilesCloudSession (TB& b, const Sink& sink)
{
    b.onWindowMinimize = bare (sink, "WINDOW_MINIMIZE");
    b.onWindowToggleMaximize = bare (sink, "WINDOW_TOGGLE_MAXIMIZE");
    b.onWindowBeginDrag = bare (sink, "WINDOW_BEGIN_DRAG");
    b.onWindowClose = bare (sink, "WINDOW_CLOSE");
    b.onClearIndications = bare (sink, "CLEAR_INDICATIONS");
    b.onSessionStopServer = bare (sink, "SESSION_STOP_SERVER");

    b.onLoadIndicationToRam = [sink] (const TB::LoadIndicationToRamArgs& a)
    {
        sink (Obj ("LOAD_INDICATION_TO_RAM").set ("indicationId", a.indicationId).set ("filePath", a.filePath).var());
    };
    b.onUnloadIndicationFromRam = [sink] (const TB::UnloadIndicationFromRamArgs& a)
    {
        sink (Obj ("UNLOAD_INDICATION_FROM_RAM").set ("indicationId", a.indicationId).var());
    };

    b.onSetIndicationSchedule = [sink] (const TB::SetIndicationScheduleArgs& a)
    {
        juce::Array<juce::var> schedule;
        for (const auto& s : a.schedule)
        {
            Obj e;
            e.set ("markerId", s.markerId).set ("indicationId", s.indicationId).set ("playbackPositionSec", s.playbackPositionSec);
            // Here zero is a real value: 0.0 is sent, and only a negative number or NaN leaves the
            // key out. This differs from the trigger time of a section, where zero is dropped too.
            if (s.truncateAtSec >= 0.0)
                e.set ("truncateAtSec", s.truncateAtSec);
            schedule.add (e.var());
        }
        sink (Obj ("SET_INDICATION_SCHEDULE").set ("schedule", schedule).var());
    };

    b.onSaveFile = [sink] (const TB::SaveFileArgs& a)
    {
        sink (Obj ("SAVE_FILE").set ("id", a.id).set ("filename", a.filename).set ("subfolder", a.subfolder).set ("data", a.data).var());
    };
    b.onSaveAndHashImage = [sink] (const TB::SaveAndHashImageArgs& a)
    {
        sink (Obj ("SAVE_AND_HASH_IMAGE").set ("id", a.id).set ("filename", a.filename).set ("subfolder", a.subfolder)
                  .set ("mimeType", a.mimeType).set ("data", a.data).var());
    };
    b.onSaveLibrary = [sink] (const TB::SaveLibraryArgs& a) { sink (Obj ("SAVE_LIBRARY").set ("data", a.data).var()); };
    // An id holding a zero byte never reads as the id before it: the deletion refuses it.
    b.onDeleteSongFiles = [sink] (const TB::DeleteSongFilesArgs& a)
    { sink (Obj ("DELETE_SONG_FILES").set ("songId", juce::var (platform::fieldTextFromBytes (a.songId))).var()); };

    b.onSessionStartServer = [sink] (const TB::SessionStartServerArgs& a)
    {
        Obj o ("SESSION_START_SERVER");
        // Port zero stands for no port given, so the key is left out and the choice is the
        // receiver's. The mode is sent even when it is empty.
        if (a.port != 0)
            o.set ("port", a.port);
        o.set ("mode", a.mode);
        sink (o.var());
    };
    b.onSessionApproveClient = [sink] (const TB::SessionApproveClientArgs& a)
    {
        sink (Obj ("SESSION_APPROVE_CLIENT").set ("clientId", a.clientId).set ("approved", a.approved).var());
    };
    b.onSessionKickClient = [sink] (const TB::SessionClientArgs& a) { sink (Obj ("SESSION_KICK_CLIENT").set ("clientId", a.clientId).var()); };

    // Unlike the messages that are JSON as a whole, a payload may be any JSON value, including an
    // array or a number, since it is nested under its own key.
    auto broadcast = [sink] (const char* action)
    {
        return [sink, action] (const TB::SessionBroadcastArgs& a)
        {
            const auto payload = parseJsonText (a.payload);
            // A payload that does not parse does not stop the message: the action goes out with
            // "payload" present but void, so the receiver has to cope with an empty value.
            sink (Obj (action).set ("payload", payload).var());
        };
    };
    b.onSessionBroadcastSection = broadcast ("SESSION_BROADCAST_SECTION");
    b.onSessionBroadcastTransport = broadcast ("SESSION_BROADCAST_TRANSPORT");

    b.onSessionCommandResult = [sink] (const TB::SessionCommandResultArgs& a)
    {
        Obj o ("SESSION_COMMAND_RESULT");
        o.set ("clientId", a.clientId).set ("commandId", a.commandId).set ("success", a.success);
        o.setUnlessEmpty ("error", a.error);
        sink (o.var());
    };

    b.onSetCloudConfig = [sink] (const TB::SetCloudConfigArgs& a)
    {
        sink (Obj ("SET_CLOUD_CONFIG").set ("supabaseUrl", a.supabaseUrl).set ("anonKey", a.anonKey)
                  .set ("authToken", a.authToken).set ("workspaceId", a.workspaceId).var());
    };

    b.onEnqueueUpload = [sink] (const TB::EnqueueUploadArgs& a)
    {
        // Fields that do not apply to an upload are still sent, with their empty text or zero, so
        // the receiver tests values and not the presence of keys. The cast selects the 64-bit
        // integer form of var, which keeps a size above 2147483647 intact.
        sink (Obj ("ENQUEUE_UPLOAD")
                  .set ("contentHash", a.contentHash).set ("localPath", a.localPath).set ("sizeBytes", (juce::int64) a.sizeBytes)
                  .set ("workspaceId", a.workspaceId).set ("kind", a.kind).set ("refKind", a.refKind)
                  .set ("songId", a.songId).set ("trackId", a.trackId).set ("padId", a.padId).set ("padFileId", a.padFileId)
                  .set ("sampleRate", a.sampleRate).set ("channels", a.channels).set ("bitDepth", a.bitDepth).set ("duration", a.duration)
                  .set ("mimeType", a.mimeType).set ("imageWidth", a.imageWidth).set ("imageHeight", a.imageHeight)
                  .var());
    };

    b.onEnqueueDownload = [sink] (const TB::EnqueueDownloadArgs& a)
    {
        // As with uploads, no key is optional, and the expected size takes the 64-bit form for the
        // same reason.
        sink (Obj ("ENQUEUE_DOWNLOAD")
                  .set ("audioFileId", a.audioFileId).set ("kind", a.kind).set ("refKind", a.refKind)
                  .set ("songId", a.songId).set ("trackId", a.trackId).set ("padId", a.padId).set ("padFileId", a.padFileId)
                  .set ("expectedBytes", (juce::int64) a.expectedBytes)
                  .var());
    };

    b.onGetUploadQueue = [sink] (const TB::CloudCorrelatedArgs& a) { sink (Obj ("GET_UPLOAD_QUEUE").set ("id", a.id).var()); };

    b.onCheckLocalFiles = [sink] (const TB::CheckLocalFilesArgs& a)
    {
        juce::Array<juce::var> items;
        for (const auto& item : a.items)
            items.add (Obj().set ("trackId", item.trackId).set ("path", item.path).var());
        sink (Obj ("CHECK_LOCAL_FILES").set ("id", a.id).set ("items", items).var());
    };
}

void installDevicesAndProcessing (TB& b, const Sink& sink)
{
    b.onGetAudioDevices = bare (sink, "GET_AUDIO_DEVICES");
    b.onOpenAsioPanel = bare (sink, "OPEN_ASIO_PANEL");
    b.onRedundancyDisable = bare (sink, "REDUNDANCY_DISABLE");
    b.onRedundancyForceTakeover = bare (sink, "REDUNDANCY_FORCE_TAKEOVER");
    b.onFullReset = bare (sink, "FULL_RESET");
    b.onClearStretchCache = bare (sink, "CLEAR_STRETCH_CACHE");
    b.onCancelTranscodes = bare (sink, "CANCEL_TRANSCODES");
    b.onExportMixCancel = bare (sink, "EXPORT_MIX_CANCEL");
    b.onGetMidiDevices = bare (sink, "GET_MIDI_DEVICES");
    b.onGetMidiInputDevices = bare (sink, "GET_MIDI_INPUT_DEVICES");

    b.onSetAudioDriver = [sink] (const TB::SetAudioDriverArgs& a) { sink (Obj ("SET_AUDIO_DRIVER").set ("driver", a.driver).var()); };
    b.onSetAudioDevice = [sink] (const TB::SetAudioDeviceArgs& a) { sink (Obj ("SET_AUDIO_DEVICE").set ("device", a.device).var()); };
    b.onSetPerformanceLevel = [sink] (const TB::SetPerformanceLevelArgs& a) { sink (Obj ("SET_PERFORMANCE_LEVEL").set ("level", a.level).var()); };
    // No PIN travels in the typed form, and an absent role stays the empty text.
    b.onRedundancyEnable = [sink] (const TB::RedundancyEnableArgs& a) { sink (Obj ("REDUNDANCY_ENABLE").set ("role", a.role).var()); };
    b.onEnableMidiInput = [sink] (const TB::MidiDeviceIdArgs& a) { sink (Obj ("ENABLE_MIDI_INPUT").set ("deviceId", a.deviceId).var()); };
    b.onDisableMidiInput = [sink] (const TB::MidiDeviceIdArgs& a) { sink (Obj ("DISABLE_MIDI_INPUT").set ("deviceId", a.deviceId).var()); };

    b.onSetSampleRate = [sink] (const TB::SetSampleRateArgs& a) { sink (Obj ("SET_SAMPLE_RATE").set ("sampleRate", a.sampleRate).var()); };
    b.onSetBufferSize = [sink] (const TB::SetBufferSizeArgs& a) { sink (Obj ("SET_BUFFER_SIZE").set ("bufferSize", a.bufferSize).var()); };
    b.onSetSplitMonitor = [sink] (const TB::SetSplitMonitorArgs& a) { sink (Obj ("SET_SPLIT_MONITOR").set ("enabled", a.enabled).var()); };
    b.onSetMidiMaster = [sink] (const TB::SetMidiMasterArgs& a) { sink (Obj ("SET_MIDI_MASTER").set ("enabled", a.enabled).var()); };

    b.onApplyStretch = [sink] (const TB::ApplyStretchArgs& a)
    {
        Obj o ("APPLY_STRETCH");
        // A tempo of 0.0 is sent and a negative one means that none was given. The semitones are
        // sent in either case, zero included.
        if (a.bpm >= 0.0)   // false for NaN
            o.set ("bpm", a.bpm);
        o.set ("semitones", a.semitones);
        sink (o.var());
    };

    b.onSaveAndTranscode = [sink] (const TB::SaveAndTranscodeArgs& a)
    {
        sink (Obj ("SAVE_AND_TRANSCODE").set ("id", a.id).set ("filename", a.filename).set ("subfolder", a.subfolder)
                  .set ("trackId", a.trackId).set ("data", a.data).var());
    };

    b.onExportMix = [sink] (const TB::ExportMixArgs& a) { sendJsonAction (sink, a.json, "EXPORT_MIX"); };

    b.onSetMidiBuses = [sink] (const TB::SetMidiBusesArgs& a)
    {
        Obj buses;
        for (const auto& e : a.buses)
        {
            Obj bus;
            // An entry without a port keeps the key but gives it a void value, which JUCE writes
            // as null in JSON. The receiver can thus tell "no port" from a port whose name is
            // text.
            if (str (e.portId).isEmpty())
                bus.set ("portId", juce::var());
            else
                bus.set ("portId", e.portId);
            bus.set ("channel", e.channel).set ("enabled", e.enabled);
            // Buses are keyed by an id from the message, hence the Identifier overload; of two
            // entries with the same id, the later one's settings win.
            buses.set (juce::Identifier (str (e.id)), bus.var());
        }
        sink (Obj ("SET_MIDI_BUSES").set ("buses", buses.var()).var());
    };

    b.onSendMidiMessage = [sink] (const TB::SendMidiMessageArgs& a)
    {
        sink (Obj ("SEND_MIDI_MESSAGE").set ("channel", a.channel).set ("type", a.type).set ("value", a.value).set ("subValue", a.subValue).var());
    };

    b.onUpdateMidiCues = [sink] (const TB::UpdateMidiCuesArgs& a)
    {
        juce::Array<juce::var> cues;
        cues.ensureStorageAllocated ((int) a.cues.size());
        for (const auto& c : a.cues)
        {
            // A new builder for each cue, for the same reason as with the sections: the array
            // elements hold references, not copies.
            Obj cue;
            cue.set ("id", c.id).set ("time", c.time).set ("busId", c.busId).set ("messageType", c.messageType).set ("value", c.value);
            cue.setUnlessEmpty ("name", c.name);
            // A velocity of 0 is a value and is sent; a negative one, such as -1, means that the
            // cue has none.
            if (c.velocity >= 0) cue.set ("velocity", c.velocity);
            if (c.disableOnLoop) cue.set ("disableOnLoop", true);
            cue.setUnlessEmpty ("description", c.description);
            cues.add (cue.var());
        }
        sink (Obj ("UPDATE_MIDI_CUES").set ("cues", cues).var());
    };
}
} // namespace

juce::String unknownPayloadTypeLine (int type)
{
    // The dash is not ASCII, so its part of the line is given as UTF-8 bytes and decoded
    // explicitly. The space after the last escape matters: a hex digit there would be read as part
    // of the escape.
    return "[TypedBridge] unknown payload type=" + juce::String (type)
           + juce::String::fromUTF8 (" \xe2\x80\x94 Sprint 1 progresivo, agregar al switch al migrar la familia.");
}

// Assigns the slots, replacing what they held before. The request function must be callable,
// because the handlers call it without a check; the log function may be empty.
void installTypedHandlers (TypedBridge& bridge, std::function<void (const juce::var&)> handleBridgeMessage,
                           std::function<void (const juce::String&)> debugLog)
{
    // Every handler gets its own copy of this function. State that it captures by value would
    // therefore be separate in each slot, so shared state has to be reached through a pointer or
    // reference that outlives the bridge's use of the slots.
    const Sink sink = std::move (handleBridgeMessage);
    installTransport (bridge, sink);
    installMix (bridge, sink);
    installSongAndPads (bridge, sink);
    installWindowFilesCloudSession (bridge, sink);
    installDevicesAndProcessing (bridge, sink);

    // The log function is needed by this slot alone, so it is moved into the closure and not
    // copied. With an empty one, an unknown type is dropped without a trace; otherwise its number
    // is logged and nothing goes to the sink.
    bridge.onUnknownType = [debugLog = std::move (debugLog)] (bridge::ToNativePayload type)
    {
        if (debugLog)
            debugLog (unknownPayloadTypeLine ((int) type));
    };
}
} // namespace quorvelle
