/*
 * Turns a Base64 FlatBuffers message from the front end into a plain argument record and calls the
 * handler slot for its payload type; in the other direction it wraps a finished buffer as a Base64
 * event. Inbound control runs from dispatchBase64 through decoding and verification to four group
 * functions tried in turn, which hand over to deliver or deliverTag. The copy overloads give each
 * record its own strings, so slots do not depend on the decoded buffer. Slots have to be filled
 * before messages arrive, since a known type with an empty slot is dropped without a log line. A
 * new type needs a fitting copy overload, unless it carries only the tag, and a case in one group.
 */
#include "typedbridge/TypedBridge.h"

#include "typedbridge/TypedHandlers.h"
#include "typedbridge/TypedMessages_generated.h"
#include "platform/Utf8Text.h"

namespace quorvelle
{
namespace fb = quorvelle::bridge;

namespace
{
using T = fb::ToNativePayload;

// A string field's bytes exactly as counted (zero bytes included); empty when absent.
std::string text (const flatbuffers::String* s)
{
    // The counted length matters: for the five bytes "ab", zero, "cd" this gives a string of size
    // 5, while building it from the pointer alone would stop at 2. Absent and empty fields both
    // arrive as an empty string, so a slot cannot tell "not sent" from "sent empty".
    return s != nullptr ? std::string (s->data(), s->size()) : std::string();
}

//==============================================================================
// Copying payload tables into argument records, field by field in field order. The readers give
// the schema's default for an absent scalar. A record that several tables share has one `copy`
// template for all of them.

void copy (const fb::TransportPlay& t, TypedBridge::PlayArgs& a)
{
    // No flag records which scalars were sent. A FlatBuffers writer normally leaves out a scalar
    // equal to its schema default, so a slot sees the same startPosition whether it was omitted or
    // sent with the default value.
    a.tag = text (t.tag());
    a.fromStart = t.fromStart();
    a.forceCountIn = t.forceCountIn();
    a.startPosition = t.startPosition();
    a.sectionKey = text (t.sectionKey());
    a.sectionPreRoll = t.sectionPreRoll();
    a.countInBpm = t.countInBpm();
    a.countInNumerator = t.countInNumerator();
    a.countInDenominator = t.countInDenominator();
    a.countInTruncateSec = t.countInTruncateSec();
}

// Shares the section and count-in fields with TransportPlay, but has no fromStart, forceCountIn or
// countInTruncateSec. The two overloads are separate, so a field added to both tables has to be
// copied in both places.
void copy (const fb::TransportSeek& t, TypedBridge::SeekArgs& a)
{
    a.tag = text (t.tag());
    a.position = t.position();
    a.sectionKey = text (t.sectionKey());
    a.sectionPreRoll = t.sectionPreRoll();
    a.countInBpm = t.countInBpm();
    a.countInNumerator = t.countInNumerator();
    a.countInDenominator = t.countInDenominator();
}

void copy (const fb::TransportLoopSeek& t, TypedBridge::LoopSeekArgs& a) { a.tag = text (t.tag()); a.position = t.position(); }

template <typename Table>
void copy (const Table& t, TypedBridge::FadeArgs& a) { a.tag = text (t.tag()); a.duration = t.duration(); }

// The region is passed on as sent: start and end are copied even when active is false, and they
// are neither ordered nor clamped on the way to the slot.
void copy (const fb::TransportSetLoopRegion& t, TypedBridge::SetLoopRegionArgs& a)
{
    a.tag = text (t.tag());
    a.active = t.active();
    a.start = t.start();
    a.end = t.end();
}

// Record is fixed and Table is deduced, so this one body serves TransportSetBoundarySeek and
// TransportSetBoundarySeekSa. Which of the two arrived is known only from the slot that is called,
// not from the record.
template <typename Table>
void copy (const Table& t, TypedBridge::SetBoundarySeekArgs& a)
{
    a.tag = text (t.tag());
    a.active = t.active();
    a.triggerTime = t.triggerTime();
    a.targetPosition = t.targetPosition();
}

// Appends one element record per element table, in order; an absent vector appends nothing.
template <typename Element, typename Record, typename Copy>
void copyVector (const flatbuffers::Vector<flatbuffers::Offset<Element>>* v, std::vector<Record>& out, Copy copyElement)
{
    // FlatBuffers returns null for a vector field that was not written. The output then stays as
    // it was, so an absent vector and one of length zero look the same to the slot.
    if (v == nullptr)
        return;
    // One allocation is enough because deliver starts from a fresh record. A list of 200 elements
    // reserves 200 places and the loop below fills them without moving earlier records.
    out.reserve (v->size());
    for (const auto* element : *v)
    {
        // A new record for each element keeps values from leaking between neighbours: an optional
        // part that one element lacks stays as the record type initialises it, not as the previous
        // element left it.
        Record r;
        copyElement (*element, r);
        // Moving hands over the strings and nested vectors just built instead of copying them a
        // second time. The record is not read again after this.
        out.push_back (std::move (r));
    }
}

void copy (const fb::BatchMixState& t, TypedBridge::BatchMixStateArgs& a)
{
    a.tag = text (t.tag());
    // The optional sub-tables are how a batch says what it changes. The flag is set only inside
    // the branch, so a message with just a guide part sets hasGuide and leaves hasMaster and
    // hasMetronome untouched; the volume fields alone would not show that.
    if (const auto* master = t.master())
    {
        a.hasMaster = true;
        a.masterVolume = master->volume();
    }
    // Tracks keep the order and any repeated ids of the message. Nothing is merged or looked up
    // here, so resolving an id is left to the slot.
    copyVector (t.tracks(), a.tracks, [] (const fb::TrackMixState& e, TypedBridge::TrackMixState& r)
    {
        r.id = text (e.id());
        r.volume = e.volume();
        r.muted = e.muted();
        r.soloed = e.soloed();
    });
    if (const auto* guide = t.guide())
    {
        a.hasGuide = true;
        a.guideVolume = guide->volume();
        a.guideMuted = guide->muted();
        a.guideSoloed = guide->soloed();
    }
    // Unlike the guide, the metronome part carries no volume here; that travels in
    // UpdateMetronome.
    if (const auto* metronome = t.metronome())
    {
        a.hasMetronome = true;
        a.metronomeMuted = metronome->muted();
        a.metronomeSoloed = metronome->soloed();
    }
    copyVector (t.buses(), a.buses, [] (const fb::BusMixState& e, TypedBridge::BusMixState& r)
    {
        r.groupId = text (e.groupId());
        r.volume = e.volume();
    });
    // An override has volume and mute but no solo, unlike a track entry.
    copyVector (t.seqGuideOverrides(), a.seqGuideOverrides, [] (const fb::SeqGuideOverride& e, TypedBridge::SeqGuideOverride& r)
    {
        r.id = text (e.id());
        r.volume = e.volume();
        r.muted = e.muted();
    });
}

void copy (const fb::SetTrackVolume& t, TypedBridge::SetTrackVolumeArgs& a) { a.tag = text (t.tag()); a.id = text (t.id()); a.volume = t.volume(); }
void copy (const fb::SetTrackMute& t, TypedBridge::SetTrackMuteArgs& a) { a.tag = text (t.tag()); a.id = text (t.id()); a.muted = t.muted(); }
void copy (const fb::SetTrackSolo& t, TypedBridge::SetTrackSoloArgs& a) { a.tag = text (t.tag()); a.id = text (t.id()); a.soloed = t.soloed(); }

// This and the next two templates are shared by tables with identical fields, such as the guide
// and metronome ones. The track versions above need their own overloads because they also carry an
// id.
template <typename Table> void copy (const Table& t, TypedBridge::SetVolumeArgs& a) { a.tag = text (t.tag()); a.volume = t.volume(); }
template <typename Table> void copy (const Table& t, TypedBridge::SetMuteArgs& a) { a.tag = text (t.tag()); a.muted = t.muted(); }
template <typename Table> void copy (const Table& t, TypedBridge::SetSoloArgs& a) { a.tag = text (t.tag()); a.soloed = t.soloed(); }

void copy (const fb::UpdateMetronome& t, TypedBridge::UpdateMetronomeArgs& a)
{
    a.tag = text (t.tag());
    a.volume = t.volume();
    a.sound = text (t.sound());
    // Here the flag is a field of the message itself, not derived from the presence of a
    // sub-table. The four volumes below are copied whatever it says, so they do not show on their
    // own whether the sender supplied them.
    a.hasSubdivisionVolumes = t.hasSubdivisionVolumes();
    a.accentVol = t.accentVol();
    a.quarterVol = t.quarterVol();
    a.eighthVol = t.eighthVol();
    a.sixteenthVol = t.sixteenthVol();
}

// Reduces the source number to a bool: 0 gives internal = true, while 1 and any other value give
// false. A source added to the schema later would therefore arrive as "not internal" without
// notice.
template <typename Table> void copy (const Table& t, TypedBridge::SetSourceArgs& a) { a.tag = text (t.tag()); a.internal = t.source() == 0; }
template <typename Table> void copy (const Table& t, TypedBridge::SetEnabledArgs& a) { a.tag = text (t.tag()); a.enabled = t.enabled(); }

void copy (const fb::StartCountIn& t, TypedBridge::StartCountInArgs& a)
{
    a.tag = text (t.tag());
    a.bpm = t.bpm();
    a.numerator = t.numerator();
    a.denominator = t.denominator();
    a.sectionKey = text (t.sectionKey());
}

void copy (const fb::SetTimeSignature& t, TypedBridge::SetTimeSignatureArgs& a)
{
    a.tag = text (t.tag());
    a.numerator = t.numerator();
    a.denominator = t.denominator();
}

// The items keep the order in which they were sent. No sorting by time and no removal of equal
// times takes place, so code that searches the map has to rely on the sender's order or sort it
// itself.
void copy (const fb::SetTimeSignatureMap& t, TypedBridge::SetTimeSignatureMapArgs& a)
{
    a.tag = text (t.tag());
    copyVector (t.map(), a.map, [] (const fb::TimeSignatureMapItem& e, TypedBridge::TimeSignatureMapItem& r)
    {
        r.time = e.time();
        r.numerator = e.numerator();
        r.denominator = e.denominator();
    });
}

void copy (const fb::SetBusVolume& t, TypedBridge::SetBusVolumeArgs& a) { a.tag = text (t.tag()); a.groupId = text (t.groupId()); a.volume = t.volume(); }

void copy (const fb::SetBusRouting& t, TypedBridge::SetBusRoutingArgs& a)
{
    a.tag = text (t.tag());
    copyVector (t.routing(), a.routing, [] (const fb::BusRoutingEntry& e, TypedBridge::BusRoutingEntry& r)
    {
        r.id = text (e.id());
        r.mode = text (e.mode());
        // The channels are plain numbers rather than tables, so they are assigned directly instead
        // of going through copyVector. With no vector in the message the list stays empty, and the
        // entry itself is still appended.
        if (const auto* channels = e.channels())
            r.channels.assign (channels->begin(), channels->end());
    });
}

void copy (const fb::SetChannelOverrides& t, TypedBridge::SetChannelOverridesArgs& a)
{
    a.tag = text (t.tag());
    // Pairs are kept as a list, not a map: two entries with the same key both reach the slot, in
    // message order, and the slot decides which one counts.
    copyVector (t.overrides(), a.overrides, [] (const fb::ChannelOverrideEntry& e, TypedBridge::ChannelOverrideEntry& r)
    {
        r.key = text (e.key());
        r.value = text (e.value());
    });
}

// The types whose whole action travels as JSON text.
template <typename Table, typename Record>
    requires requires (Record& r) { r.json; }
// The constraint admits only records with a json member, which keeps this very general template
// out of overload resolution for the others. The text is copied unparsed, so malformed JSON passes
// through here and shows up only where the slot parses it.
void copy (const Table& t, Record& a) { a.tag = text (t.tag()); a.json = text (t.json()); }

void copy (const fb::ActivatePreloaded& t, TypedBridge::ActivatePreloadedArgs& a)
{
    a.tag = text (t.tag());
    a.songId = text (t.songId());
    a.autoPlay = t.autoPlay();
    a.startPosition = t.startPosition();
    a.fastReset = t.fastReset();
}

// One record serves both this message and the loop one below: value holds repeat() here and
// enabled() there. Its meaning therefore depends on the slot that receives it, and the two slots
// cannot be swapped even though their record is the same.
void copy (const fb::SetClickSectionRepeat& t, TypedBridge::ClickEntryArgs& a) { a.tag = text (t.tag()); a.entryId = text (t.entryId()); a.value = t.repeat(); }
void copy (const fb::SetClickSectionLoop& t, TypedBridge::ClickEntryArgs& a) { a.tag = text (t.tag()); a.entryId = text (t.entryId()); a.value = t.enabled(); }

// The two warning strings are optional in effect: when they are absent they arrive empty, and the
// target is delivered all the same.
void copy (const fb::SetClickSectionNextSeekTarget& t, TypedBridge::SetClickSectionNextSeekTargetArgs& a)
{
    a.tag = text (t.tag());
    a.entryId = text (t.entryId());
    a.target = t.target();
    a.warningIndicationId = text (t.warningIndicationId());
    a.warningSectionName = text (t.warningSectionName());
}

void copy (const fb::UpdatePad& t, TypedBridge::UpdatePadArgs& a)
{
    a.tag = text (t.tag());
    // Translates the zero-based wire number into the pad number used by the record: 0 becomes 1,
    // and 1 becomes 2. Any other number also becomes 2, so the slot receives no value outside that
    // pair.
    a.pad = t.pad() == 0 ? 1 : 2;
    a.enabled = t.enabled();
    a.file = text (t.file());
    a.volume = t.volume();
    a.fadeTime = t.fadeTime();
    a.key = text (t.key());
}

// Preloading and releasing a pad both need just a file, so they share this record and differ only
// in the slot.
template <typename Table> void copy (const Table& t, TypedBridge::PadFileArgs& a) { a.tag = text (t.tag()); a.file = text (t.file()); }
void copy (const fb::SetPadMasterVolume& t, TypedBridge::PadVolumeArgs& a) { a.tag = text (t.tag()); a.volume = t.volume(); }
// Serves the SetPadMasterLpf and SetPadMasterHpf messages alike. The frequency is not clamped
// here.
template <typename Table> void copy (const Table& t, TypedBridge::PadFrequencyArgs& a) { a.tag = text (t.tag()); a.frequency = t.frequency(); }
void copy (const fb::SetContinuePad& t, TypedBridge::SetContinuePadArgs& a) { a.tag = text (t.tag()); a.pad1 = t.pad1(); a.pad2 = t.pad2(); }

void copy (const fb::UpdateGuideState& t, TypedBridge::UpdateGuideStateArgs& a)
{
    a.tag = text (t.tag());
    a.looping = t.looping();
    a.repeating = t.repeating();
    a.queuedSection = text (t.queuedSection());
}

void copy (const fb::UpdateSections& t, TypedBridge::UpdateSectionsArgs& a)
{
    a.tag = text (t.tag());
    // startTime and triggerTime are independent fields and are copied separately; neither is
    // derived from the other. The list order is the sender's.
    copyVector (t.sections(), a.sections, [] (const fb::SectionEntry& e, TypedBridge::SectionEntry& r)
    {
        r.name = text (e.name());
        r.startTime = e.startTime();
        r.type = text (e.type());
        r.triggerTime = e.triggerTime();
    });
}

void copy (const fb::LoadIndicationToRam& t, TypedBridge::LoadIndicationToRamArgs& a)
{
    a.tag = text (t.tag());
    a.indicationId = text (t.indicationId());
    a.filePath = text (t.filePath());
}

void copy (const fb::UnloadIndicationFromRam& t, TypedBridge::UnloadIndicationFromRamArgs& a) { a.tag = text (t.tag()); a.indicationId = text (t.indicationId()); }

void copy (const fb::SetIndicationSchedule& t, TypedBridge::SetIndicationScheduleArgs& a)
{
    a.tag = text (t.tag());
    // Entries refer to an indication by id only. Whether that indication has been loaded is not
    // checked at this point, so a schedule can be delivered before or after the matching
    // LoadIndicationToRam.
    copyVector (t.schedule(), a.schedule, [] (const fb::IndicationScheduleEntry& e, TypedBridge::IndicationScheduleEntry& r)
    {
        r.markerId = text (e.markerId());
        r.indicationId = text (e.indicationId());
        r.playbackPositionSec = e.playbackPositionSec();
        r.truncateAtSec = e.truncateAtSec();
    });
}

void copy (const fb::SaveFile& t, TypedBridge::SaveFileArgs& a)
{
    a.tag = text (t.tag());
    a.id = text (t.id());
    a.filename = text (t.filename());
    a.subfolder = text (t.subfolder());
    // The content is copied as text and not interpreted. While the slot runs, the Base64 input,
    // the decoded buffer and this record all exist at once, so a large file occupies memory
    // several times over until the slot returns.
    a.data = text (t.data());
}

void copy (const fb::SaveAndHashImage& t, TypedBridge::SaveAndHashImageArgs& a)
{
    a.tag = text (t.tag());
    a.id = text (t.id());
    a.filename = text (t.filename());
    a.subfolder = text (t.subfolder());
    a.mimeType = text (t.mimeType());
    a.data = text (t.data());
}

void copy (const fb::SaveLibrary& t, TypedBridge::SaveLibraryArgs& a) { a.tag = text (t.tag()); a.data = text (t.data()); }
void copy (const fb::DeleteSongFiles& t, TypedBridge::DeleteSongFilesArgs& a) { a.tag = text (t.tag()); a.songId = text (t.songId()); }
void copy (const fb::SetAudioDriver& t, TypedBridge::SetAudioDriverArgs& a) { a.tag = text (t.tag()); a.driver = text (t.driver()); }
void copy (const fb::SetAudioDevice& t, TypedBridge::SetAudioDeviceArgs& a) { a.tag = text (t.tag()); a.device = text (t.device()); }
void copy (const fb::SetSampleRate& t, TypedBridge::SetSampleRateArgs& a) { a.tag = text (t.tag()); a.sampleRate = t.sampleRate(); }
void copy (const fb::SetBufferSize& t, TypedBridge::SetBufferSizeArgs& a) { a.tag = text (t.tag()); a.bufferSize = t.bufferSize(); }
void copy (const fb::SetSplitMonitor& t, TypedBridge::SetSplitMonitorArgs& a) { a.tag = text (t.tag()); a.enabled = t.enabled(); }
void copy (const fb::SetPerformanceLevel& t, TypedBridge::SetPerformanceLevelArgs& a) { a.tag = text (t.tag()); a.level = text (t.level()); }
void copy (const fb::RedundancyEnable& t, TypedBridge::RedundancyEnableArgs& a) { a.tag = text (t.tag()); a.role = text (t.role()); }
void copy (const fb::ApplyStretch& t, TypedBridge::ApplyStretchArgs& a) { a.tag = text (t.tag()); a.bpm = t.bpm(); a.semitones = t.semitones(); }

// Carries the same fields as SaveFile plus trackId, but has a record of its own, so a change to
// one of the two does not reach the other.
void copy (const fb::SaveAndTranscode& t, TypedBridge::SaveAndTranscodeArgs& a)
{
    a.tag = text (t.tag());
    a.id = text (t.id());
    a.filename = text (t.filename());
    a.subfolder = text (t.subfolder());
    a.trackId = text (t.trackId());
    a.data = text (t.data());
}

void copy (const fb::SetMidiMaster& t, TypedBridge::SetMidiMasterArgs& a) { a.tag = text (t.tag()); a.enabled = t.enabled(); }

void copy (const fb::SetMidiBuses& t, TypedBridge::SetMidiBusesArgs& a)
{
    a.tag = text (t.tag());
    // The slot receives the whole list of buses from the message, disabled ones included; enabled
    // is passed on as data and filters nothing here.
    copyVector (t.buses(), a.buses, [] (const fb::MidiBusEntry& e, TypedBridge::MidiBusEntry& r)
    {
        r.id = text (e.id());
        r.portId = text (e.portId());
        r.channel = e.channel();
        r.enabled = e.enabled();
    });
}

template <typename Table> void copy (const Table& t, TypedBridge::MidiDeviceIdArgs& a) { a.tag = text (t.tag()); a.deviceId = text (t.deviceId()); }

// The message type stays text and the numbers stay as sent. Turning them into MIDI bytes, and
// keeping them within MIDI ranges, is the job of whatever the slot calls.
void copy (const fb::SendMidiMessage& t, TypedBridge::SendMidiMessageArgs& a)
{
    a.tag = text (t.tag());
    a.channel = t.channel();
    a.type = text (t.type());
    a.value = t.value();
    a.subValue = t.subValue();
}

void copy (const fb::UpdateMidiCues& t, TypedBridge::UpdateMidiCuesArgs& a)
{
    a.tag = text (t.tag());
    // Each cue names its bus by busId. The id is not matched against the SetMidiBuses list, so the
    // two messages may come in either order as far as this code is concerned.
    copyVector (t.cues(), a.cues, [] (const fb::MidiCueEntry& e, TypedBridge::MidiCueEntry& r)
    {
        r.id = text (e.id());
        r.name = text (e.name());
        r.time = e.time();
        r.busId = text (e.busId());
        r.messageType = text (e.messageType());
        r.value = e.value();
        r.velocity = e.velocity();
        r.disableOnLoop = e.disableOnLoop();
        r.description = text (e.description());
    });
}

void copy (const fb::SessionStartServer& t, TypedBridge::SessionStartServerArgs& a) { a.tag = text (t.tag()); a.port = t.port(); a.mode = text (t.mode()); }

void copy (const fb::SessionApproveClient& t, TypedBridge::SessionApproveClientArgs& a)
{
    a.tag = text (t.tag());
    a.clientId = text (t.clientId());
    a.approved = t.approved();
}

void copy (const fb::SessionKickClient& t, TypedBridge::SessionClientArgs& a) { a.tag = text (t.tag()); a.clientId = text (t.clientId()); }
// Section and transport broadcasts share this record. The payload is opaque text here and is
// handed on without parsing.
template <typename Table> void copy (const Table& t, TypedBridge::SessionBroadcastArgs& a) { a.tag = text (t.tag()); a.payload = text (t.payload()); }

// The error text is copied regardless of success, so a slot should decide by success and not by
// whether error is empty.
void copy (const fb::SessionCommandResult& t, TypedBridge::SessionCommandResultArgs& a)
{
    a.tag = text (t.tag());
    a.clientId = text (t.clientId());
    a.commandId = text (t.commandId());
    a.success = t.success();
    a.error = text (t.error());
}

void copy (const fb::SetCloudConfig& t, TypedBridge::SetCloudConfigArgs& a)
{
    a.tag = text (t.tag());
    a.supabaseUrl = text (t.supabaseUrl());
    a.anonKey = text (t.anonKey());
    a.authToken = text (t.authToken());
    a.workspaceId = text (t.workspaceId());
}

template <typename Record>
void copyRef (const fb::CloudRef* ref, Record& a)
{
    // A missing reference leaves the four ids as the record initialised them. The template fits
    // both the upload and the download record because it needs nothing but these four members, so
    // renaming one of them in either record breaks the build here.
    if (ref == nullptr)
        return;
    a.songId = text (ref->songId());
    a.trackId = text (ref->trackId());
    a.padId = text (ref->padId());
    a.padFileId = text (ref->padFileId());
}

void copy (const fb::EnqueueUpload& t, TypedBridge::EnqueueUploadArgs& a)
{
    a.tag = text (t.tag());
    a.contentHash = text (t.contentHash());
    a.localPath = text (t.localPath());
    a.sizeBytes = t.sizeBytes();
    a.workspaceId = text (t.workspaceId());
    a.kind = text (t.kind());
    a.refKind = text (t.refKind());
    copyRef (t.ref(), a);
    // Unlike the batch mix, neither this branch nor the image one sets a presence flag. For an
    // upload without audio details the fields keep the record's initial values, and the slot has
    // to recognise those or go by kind.
    if (const auto* audio = t.audio())
    {
        a.sampleRate = audio->sampleRate();
        a.channels = audio->channels();
        a.bitDepth = audio->bitDepth();
        a.duration = audio->duration();
    }
    // The audio and image parts are tested independently: a message may carry either, both or
    // neither, and no branch excludes the other.
    if (const auto* image = t.image())
    {
        a.mimeType = text (image->mimeType());
        a.imageWidth = image->imageWidth();
        a.imageHeight = image->imageHeight();
    }
}

void copy (const fb::EnqueueDownload& t, TypedBridge::EnqueueDownloadArgs& a)
{
    a.tag = text (t.tag());
    a.audioFileId = text (t.audioFileId());
    a.kind = text (t.kind());
    a.refKind = text (t.refKind());
    copyRef (t.ref(), a);
    a.expectedBytes = t.expectedBytes();
}

void copy (const fb::GetUploadQueue& t, TypedBridge::CloudCorrelatedArgs& a) { a.tag = text (t.tag()); a.id = text (t.id()); }

void copy (const fb::CheckLocalFiles& t, TypedBridge::CheckLocalFilesArgs& a)
{
    a.tag = text (t.tag());
    a.id = text (t.id());
    // Each item pairs a trackId with a path. The paths are copied only; the file system is not
    // touched until the slot runs.
    copyVector (t.items(), a.items, [] (const fb::LocalFileItem& e, TypedBridge::LocalFileItem& r)
    {
        r.trackId = text (e.trackId());
        r.path = text (e.path());
    });
}

//==============================================================================
// Calls a slot with the record that `copy` builds from the payload table; nothing happens when
// the slot is empty or the payload is absent.
template <typename Table, typename Record>
void deliver (const fb::ToNativeMessage& root, const TypedBridge::Slot<Record>& slot)
{
    // Testing the slot first avoids building a record, possibly with large strings, that nobody
    // would receive.
    if (! slot)
        return;
    // payload() is an untyped pointer, so this cast is right only if Table matches the payload
    // type in root. The case labels in the group functions guarantee that pairing; a case naming
    // the wrong table would still compile if its fields fit, and would read the wrong layout.
    const auto* table = static_cast<const Table*> (root.payload());
    if (table == nullptr)
        return;
    Record record;
    // The overload is chosen by both the table and the slot's record type. Overloads have to be
    // declared above this template: they live in an unnamed namespace, where argument-dependent
    // lookup at instantiation does not find later ones.
    copy (*table, record);
    // The slot runs synchronously on the calling thread. The record is a local that ends with this
    // function, so a handler that continues its work later needs its own copy and not a reference.
    slot (record);
}

// For the types whose table holds only the leading string.
template <typename Table>
void deliverTag (const fb::ToNativeMessage& root, const TypedBridge::TextSlot& slot)
{
    if (! slot)
        return;
    const auto* table = static_cast<const Table*> (root.payload());
    if (table == nullptr)
        return;
    // Copied into a string before the call so that the slot gets text with a zero byte intact and
    // independent of the FlatBuffers string type.
    const std::string tag = text (table->tag());
    slot (tag);
}
// Calls the slot of a payload of the transport, the mixer, the counts and the metre; false for any other type.
bool deliverTransportAndMixer (const fb::ToNativeMessage& root, const TypedBridge& b)
{
    // The result says whether the type belongs to this group, not whether a handler ran: a case
    // returns true even if its slot is empty or its payload is absent. Such a message is therefore
    // not reported as an unknown type.
    switch (root.payload_type())
    {
        // Only the table is named explicitly; the record type is deduced from the slot. Case
        // label, table and slot have to agree in every row, and the compiler checks the label
        // against neither of the others.
        case T::TransportPlay:                  deliver<fb::TransportPlay> (root, b.onPlay); return true;
        case T::TransportPause:                 deliverTag<fb::TransportPause> (root, b.onPause); return true;
        case T::TransportStop:                  deliverTag<fb::TransportStop> (root, b.onStop); return true;
        case T::TransportResume:                deliverTag<fb::TransportResume> (root, b.onResume); return true;
        case T::TransportSeek:                  deliver<fb::TransportSeek> (root, b.onSeek); return true;
        case T::TransportLoopSeek:              deliver<fb::TransportLoopSeek> (root, b.onLoopSeek); return true;
        case T::TransportFadeIn:                deliver<fb::TransportFadeIn> (root, b.onFadeIn); return true;
        case T::TransportFadeOut:               deliver<fb::TransportFadeOut> (root, b.onFadeOut); return true;
        case T::TransportSetLoopRegion:         deliver<fb::TransportSetLoopRegion> (root, b.onSetLoopRegion); return true;
        case T::TransportSetBoundarySeek:       deliver<fb::TransportSetBoundarySeek> (root, b.onSetBoundarySeek); return true;
        case T::TransportSetBoundarySeekSa:     deliver<fb::TransportSetBoundarySeekSa> (root, b.onSetBoundarySeekSa); return true;
        case T::BatchMixState:                  deliver<fb::BatchMixState> (root, b.onBatchMixState); return true;
        case T::SetTrackVolume:                 deliver<fb::SetTrackVolume> (root, b.onSetTrackVolume); return true;
        case T::SetTrackMute:                   deliver<fb::SetTrackMute> (root, b.onSetTrackMute); return true;
        case T::SetTrackSolo:                   deliver<fb::SetTrackSolo> (root, b.onSetTrackSolo); return true;
        case T::SetMasterVolume:                deliver<fb::SetMasterVolume> (root, b.onSetMasterVolume); return true;
        case T::SetGuideVolume:                 deliver<fb::SetGuideVolume> (root, b.onSetGuideVolume); return true;
        case T::SetGuideMute:                   deliver<fb::SetGuideMute> (root, b.onSetGuideMute); return true;
        case T::SetGuideSolo:                   deliver<fb::SetGuideSolo> (root, b.onSetGuideSolo); return true;
        case T::SetMetronomeMute:               deliver<fb::SetMetronomeMute> (root, b.onSetMetronomeMute); return true;
        case T::SetMetronomeSolo:               deliver<fb::SetMetronomeSolo> (root, b.onSetMetronomeSolo); return true;
        case T::UpdateMetronome:                deliver<fb::UpdateMetronome> (root, b.onUpdateMetronome); return true;
        case T::SetClickSource:                 deliver<fb::SetClickSource> (root, b.onSetClickSource); return true;
        case T::SetGuideSource:                 deliver<fb::SetGuideSource> (root, b.onSetGuideSource); return true;
        case T::SetCountIn:                     deliver<fb::SetCountIn> (root, b.onSetCountIn); return true;
        case T::SetSectionAnnounceFullbar:      deliver<fb::SetSectionAnnounceFullbar> (root, b.onSetSectionAnnounceFullbar); return true;
        case T::StartCountIn:                   deliver<fb::StartCountIn> (root, b.onStartCountIn); return true;
        case T::StopCountIn:                    deliverTag<fb::StopCountIn> (root, b.onStopCountIn); return true;
        case T::SetTimeSignature:               deliver<fb::SetTimeSignature> (root, b.onSetTimeSignature); return true;
        case T::SetTimeSignatureMap:            deliver<fb::SetTimeSignatureMap> (root, b.onSetTimeSignatureMap); return true;
        // Returning false passes the message to the next group in dispatchBase64, so a missing
        // case here is not an error by itself.
        default:
            return false;
    }
}

// Calls the slot of a payload of click sections, pads, the guide, sections, the window and the indications; false for any other type.
bool deliverSectionsPadsAndWindow (const fb::ToNativeMessage& root, const TypedBridge& b)
{
    // The compiler rejects a repeated case within one switch but not across the four functions. If
    // a type were listed in two groups, the group tried first would take it and the second entry
    // would never run.
    switch (root.payload_type())
    {
        // Bus volume, bus routing and channel overrides are matched in this group rather than with
        // the other mixer messages.
        case T::SetBusVolume:                   deliver<fb::SetBusVolume> (root, b.onSetBusVolume); return true;
        case T::SetBusRouting:                  deliver<fb::SetBusRouting> (root, b.onSetBusRouting); return true;
        case T::SetChannelOverrides:            deliver<fb::SetChannelOverrides> (root, b.onSetChannelOverrides); return true;
        // StartClickSection has no copy overload of its own; the record type of its slot selects
        // one of the shared templates.
        case T::StartClickSection:              deliver<fb::StartClickSection> (root, b.onStartClickSection); return true;
        case T::CancelClickSection:             deliverTag<fb::CancelClickSection> (root, b.onCancelClickSection); return true;
        case T::ClickSectionDeactivateLoop:     deliverTag<fb::ClickSectionDeactivateLoop> (root, b.onClickSectionDeactivateLoop); return true;
        case T::ClickSectionReactivateLoop:     deliverTag<fb::ClickSectionReactivateLoop> (root, b.onClickSectionReactivateLoop); return true;
        case T::SetClickSectionRepeat:          deliver<fb::SetClickSectionRepeat> (root, b.onSetClickSectionRepeat); return true;
        case T::SetClickSectionLoop:            deliver<fb::SetClickSectionLoop> (root, b.onSetClickSectionLoop); return true;
        case T::SetClickSectionNextSeekTarget:  deliver<fb::SetClickSectionNextSeekTarget> (root, b.onSetClickSectionNextSeekTarget); return true;
        case T::UpdatePad:                      deliver<fb::UpdatePad> (root, b.onUpdatePad); return true;
        case T::PreloadPad:                     deliver<fb::PreloadPad> (root, b.onPreloadPad); return true;
        case T::ReleasePad:                     deliver<fb::ReleasePad> (root, b.onReleasePad); return true;
        case T::ReleaseAllPads:                 deliverTag<fb::ReleaseAllPads> (root, b.onReleaseAllPads); return true;
        case T::SetPadMasterVolume:             deliver<fb::SetPadMasterVolume> (root, b.onSetPadMasterVolume); return true;
        case T::SetPadMasterLpf:                deliver<fb::SetPadMasterLpf> (root, b.onSetPadMasterLpf); return true;
        case T::SetPadMasterHpf:                deliver<fb::SetPadMasterHpf> (root, b.onSetPadMasterHpf); return true;
        case T::SetContinuePad:                 deliver<fb::SetContinuePad> (root, b.onSetContinuePad); return true;
        case T::UpdateGuideState:               deliver<fb::UpdateGuideState> (root, b.onUpdateGuideState); return true;
        case T::UpdateSections:                 deliver<fb::UpdateSections> (root, b.onUpdateSections); return true;
        case T::WindowMinimize:                 deliverTag<fb::WindowMinimize> (root, b.onWindowMinimize); return true;
        case T::WindowToggleMaximize:           deliverTag<fb::WindowToggleMaximize> (root, b.onWindowToggleMaximize); return true;
        case T::WindowBeginDrag:                deliverTag<fb::WindowBeginDrag> (root, b.onWindowBeginDrag); return true;
        case T::WindowClose:                    deliverTag<fb::WindowClose> (root, b.onWindowClose); return true;
        case T::LoadIndicationToRam:            deliver<fb::LoadIndicationToRam> (root, b.onLoadIndicationToRam); return true;
        case T::UnloadIndicationFromRam:        deliver<fb::UnloadIndicationFromRam> (root, b.onUnloadIndicationFromRam); return true;
        default:
            return false;
    }
}

// Calls the slot of a payload of files, devices, the redundancy link, stretch, imports and the export; false for any other type.
bool deliverFilesDevicesAndExport (const fb::ToNativeMessage& root, const TypedBridge& b)
{
    switch (root.payload_type())
    {
        // Clearing and scheduling indications are matched here, while loading and unloading them
        // belong to the previous group. Look in both when changing how indications are handled.
        case T::ClearIndications:               deliverTag<fb::ClearIndications> (root, b.onClearIndications); return true;
        case T::SetIndicationSchedule:          deliver<fb::SetIndicationSchedule> (root, b.onSetIndicationSchedule); return true;
        case T::SaveFile:                       deliver<fb::SaveFile> (root, b.onSaveFile); return true;
        case T::SaveAndHashImage:               deliver<fb::SaveAndHashImage> (root, b.onSaveAndHashImage); return true;
        case T::SaveLibrary:                    deliver<fb::SaveLibrary> (root, b.onSaveLibrary); return true;
        case T::DeleteSongFiles:                deliver<fb::DeleteSongFiles> (root, b.onDeleteSongFiles); return true;
        case T::GetAudioDevices:                deliverTag<fb::GetAudioDevices> (root, b.onGetAudioDevices); return true;
        case T::SetAudioDriver:                 deliver<fb::SetAudioDriver> (root, b.onSetAudioDriver); return true;
        case T::SetAudioDevice:                 deliver<fb::SetAudioDevice> (root, b.onSetAudioDevice); return true;
        case T::SetSampleRate:                  deliver<fb::SetSampleRate> (root, b.onSetSampleRate); return true;
        case T::SetBufferSize:                  deliver<fb::SetBufferSize> (root, b.onSetBufferSize); return true;
        case T::OpenAsioPanel:                  deliverTag<fb::OpenAsioPanel> (root, b.onOpenAsioPanel); return true;
        case T::SetSplitMonitor:                deliver<fb::SetSplitMonitor> (root, b.onSetSplitMonitor); return true;
        case T::SetPerformanceLevel:            deliver<fb::SetPerformanceLevel> (root, b.onSetPerformanceLevel); return true;
        case T::RedundancyEnable:               deliver<fb::RedundancyEnable> (root, b.onRedundancyEnable); return true;
        case T::RedundancyDisable:              deliverTag<fb::RedundancyDisable> (root, b.onRedundancyDisable); return true;
        case T::RedundancyForceTakeover:        deliverTag<fb::RedundancyForceTakeover> (root, b.onRedundancyForceTakeover); return true;
        case T::FullReset:                      deliverTag<fb::FullReset> (root, b.onFullReset); return true;
        case T::ApplyStretch:                   deliver<fb::ApplyStretch> (root, b.onApplyStretch); return true;
        case T::ClearStretchCache:              deliverTag<fb::ClearStretchCache> (root, b.onClearStretchCache); return true;
        case T::SaveAndTranscode:               deliver<fb::SaveAndTranscode> (root, b.onSaveAndTranscode); return true;
        case T::CancelTranscodes:               deliverTag<fb::CancelTranscodes> (root, b.onCancelTranscodes); return true;
        case T::ExportMix:                      deliver<fb::ExportMix> (root, b.onExportMix); return true;
        case T::ExportMixCancel:                deliverTag<fb::ExportMixCancel> (root, b.onExportMixCancel); return true;
        default:
            return false;
    }
}

// Calls the slot of a payload of MIDI, the band session server, the cloud and the song loads; false for any other type.
bool deliverMidiSessionCloudAndSongs (const fb::ToNativeMessage& root, const TypedBridge& b)
{
    switch (root.payload_type())
    {
        case T::GetMidiDevices:                 deliverTag<fb::GetMidiDevices> (root, b.onGetMidiDevices); return true;
        case T::GetMidiInputDevices:            deliverTag<fb::GetMidiInputDevices> (root, b.onGetMidiInputDevices); return true;
        case T::SetMidiMaster:                  deliver<fb::SetMidiMaster> (root, b.onSetMidiMaster); return true;
        case T::SetMidiBuses:                   deliver<fb::SetMidiBuses> (root, b.onSetMidiBuses); return true;
        case T::EnableMidiInput:                deliver<fb::EnableMidiInput> (root, b.onEnableMidiInput); return true;
        case T::DisableMidiInput:               deliver<fb::DisableMidiInput> (root, b.onDisableMidiInput); return true;
        case T::SendMidiMessage:                deliver<fb::SendMidiMessage> (root, b.onSendMidiMessage); return true;
        case T::UpdateMidiCues:                 deliver<fb::UpdateMidiCues> (root, b.onUpdateMidiCues); return true;
        case T::SessionStartServer:             deliver<fb::SessionStartServer> (root, b.onSessionStartServer); return true;
        case T::SessionStopServer:              deliverTag<fb::SessionStopServer> (root, b.onSessionStopServer); return true;
        case T::SessionApproveClient:           deliver<fb::SessionApproveClient> (root, b.onSessionApproveClient); return true;
        case T::SessionKickClient:              deliver<fb::SessionKickClient> (root, b.onSessionKickClient); return true;
        case T::SessionBroadcastSection:        deliver<fb::SessionBroadcastSection> (root, b.onSessionBroadcastSection); return true;
        case T::SessionBroadcastTransport:      deliver<fb::SessionBroadcastTransport> (root, b.onSessionBroadcastTransport); return true;
        case T::SessionCommandResult:           deliver<fb::SessionCommandResult> (root, b.onSessionCommandResult); return true;
        case T::SetCloudConfig:                 deliver<fb::SetCloudConfig> (root, b.onSetCloudConfig); return true;
        case T::EnqueueUpload:                  deliver<fb::EnqueueUpload> (root, b.onEnqueueUpload); return true;
        case T::EnqueueDownload:                deliver<fb::EnqueueDownload> (root, b.onEnqueueDownload); return true;
        case T::GetUploadQueue:                 deliver<fb::GetUploadQueue> (root, b.onGetUploadQueue); return true;
        case T::CheckLocalFiles:                deliver<fb::CheckLocalFiles> (root, b.onCheckLocalFiles); return true;
        // LoadSong and PreloadSong have no dedicated copy overload, so their slots' record type
        // picks a shared template. ActivatePreloaded has its own, with the song id and start
        // options as separate fields.
        case T::LoadSong:                       deliver<fb::LoadSong> (root, b.onLoadSong); return true;
        case T::PreloadSong:                    deliver<fb::PreloadSong> (root, b.onPreloadSong); return true;
        case T::ActivatePreloaded:              deliver<fb::ActivatePreloaded> (root, b.onActivatePreloaded); return true;
        case T::CancelPreload:                  deliverTag<fb::CancelPreload> (root, b.onCancelPreload); return true;
        case T::CancelLoad:                     deliverTag<fb::CancelLoad> (root, b.onCancelLoad); return true;
        case T::PreserveSession:                deliverTag<fb::PreserveSession> (root, b.onPreserveSession); return true;
        default:
            return false;
    }
}

} // namespace

//==============================================================================
TypedBridge::TypedBridge (platform::FrontEndHost* b) : browser (b) {}

TypedBridge::~TypedBridge() = default;

// Connects the bridge to a single handler by passing both callbacks to installTypedHandlers
// together with this bridge. Call it before the first dispatchBase64, because messages that meet
// empty slots are dropped and not queued.
void TypedBridge::setRequestHandler (RequestHandler handler, LogLine unknownTypeLog)
{
    // The fallback is used only when the caller gave no log function. It captures this, so it must
    // not be called after the bridge is destroyed. It writes each line twice, through sendDebugLog
    // and to the JUCE log.
    if (! unknownTypeLog)
        unknownTypeLog = [this] (const juce::String& line)
        {
            sendDebugLog (line.toStdString());
            juce::Logger::writeToLog (line);
        };
    // Both functions are moved from here on, so the fallback has to be in place before this line
    // and neither parameter may be used after it.
    installTypedHandlers (*this, std::move (handler), std::move (unknownTypeLog));
}

// Decodes, verifies and delivers one message before returning. A failure at either of the first
// two stages writes one log line and drops the message; the caller gets no result. The buffer
// estimate leaves room to spare: 8 characters give 8 / 4 * 3 + 3 = 9 bytes for at most 6 decoded
// ones, and the extra 3 also cover a length that is not a multiple of 4.
void TypedBridge::dispatchBase64 (const std::string& data)
{
    // Sized for the whole message up front (3 bytes per 4 characters): a stream that grows as it
    // is written moves a large message several times. The text is read in place (a reference to the
    // string's own bytes, up to its terminator), not copied into a juce::String first.
    juce::MemoryOutputStream decoded (data.size() / 4 * 3 + 3);
    // The view refers to the bytes of data, which must stay unchanged until decoding is done. It
    // can come back empty, and the condition below tests that before dereferencing it.
    const auto text = platform::textViewOf (data);
    if (! text || ! juce::Base64::convertFromBase64 (decoded, *text))
    {
        juce::Logger::writeToLog ("[TypedBridge] base64 decode failed");
        return;
    }

    // This points into the stream's own memory. It stays valid only while decoded exists and is
    // not written to again, which also holds for root and every table read from it below.
    const auto* bytes = static_cast<const uint8_t*> (decoded.getData());
    const auto size = decoded.getDataSize();

    flatbuffers::Verifier::Options options;
    // Depth counts nested tables and max_tables counts all tables visited. An UpdateSections
    // message with 10 sections uses depth 3 (root, payload, section) and 12 tables. A message
    // beyond either limit fails verification as a whole; it is not delivered in part.
    options.max_depth = 64;
    options.max_tables = 1000000;
    // Requires values to lie at offsets that suit their size, because the generated readers load
    // them directly from the buffer.
    options.check_alignment = true;
    options.check_nested_flatbuffers = true;
    flatbuffers::Verifier verifier (bytes, size, options);
    // Has to come before the first read: the generated accessors follow offsets in the buffer
    // without checking them. For the types the schema knows, it also checks the payload as the
    // table that payload_type names, which is what the cast in deliver relies on.
    if (! fb::VerifyToNativeMessageBuffer (verifier))
    {
        juce::Logger::writeToLog ("[TypedBridge] FlatBuffer verification failed");
        return;
    }

    // No copy is made here; root is a view of the decoded bytes.
    const auto& root = *fb::GetToNativeMessage (bytes);
    const auto type = root.payload_type();

    // The chain stops at the first group that knows the type, so later groups are not asked. If
    // all four return false, only the type number is reported below and the payload is left
    // unread.
    const auto delivered = deliverTransportAndMixer (root, *this) || deliverSectionsPadsAndWindow (root, *this)
                           || deliverFilesDevicesAndExport (root, *this) || deliverMidiSessionCloudAndSongs (root, *this);
    // 0, 35, 102, 103 and 110 to 255: no case.
    if (! delivered && onUnknownType)
        onUnknownType (type);
}

// Encodes the buffer during the call and keeps no pointer to it, so the caller may reuse or free
// it afterwards. The bytes are expected to be a finished FlatBuffer; they are sent without being
// verified.
void TypedBridge::sendTyped (const uint8_t* buffer, size_t size)
{
    // Nothing goes to a front end that is not showing, and nothing is kept for later.
    if (browser == nullptr || ! browser->isFrontEndVisible())
        return;

    // 256 is only the starting size and the stream grows when needed: 300 bytes become 400 Base64
    // characters.
    juce::MemoryOutputStream encoded (256);
    juce::Base64::convertToBase64 (encoded, buffer, size);

    // The object is reference counted, and payload takes hold of it on the next line. The raw
    // pointer is kept just to set the properties and is valid as long as payload lives, so it must
    // not be deleted by hand.
    auto* message = new juce::DynamicObject();
    juce::var payload (message);
    // The receiver sees an ordinary event with two properties: a fixed action name that marks it
    // as a typed message, and the Base64 text in data.
    message->setProperty ("action", "TYPED_BRIDGE_V1");
    message->setProperty ("data", encoded.toString());
    // Visibility is part of this call as well; the test at the top spares the encoding work when
    // nothing would be shown.
    browser->emitEventIfVisible ("fromNative", payload);
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>>
    TypedBridge::createStringVector (flatbuffers::FlatBufferBuilder& builder, const std::vector<std::string>& strings)
{
    // FlatBuffers does not allow one object to be started inside another, so all strings are
    // written first and only their offsets are collected. For the same reason, call this before
    // starting the table that will hold the vector.
    std::vector<flatbuffers::Offset<flatbuffers::String>> offsets;
    offsets.reserve (strings.size());
    // Each string is written separately, with repeated texts stored again, and order is kept.
    // CreateString on a std::string uses its length, so zero bytes survive as they do in text() on
    // the way in.
    for (const auto& s : strings)
        offsets.push_back (builder.CreateString (s));
    // An empty list still gives a vector, of length zero, so the field is present in the message
    // rather than absent. The returned offset is meaningful only within this builder.
    return builder.CreateVector (offsets);
}
} // namespace quorvelle
