// A track entry read as every load road reads it.
#include "audio/loading/LoadedTrack.h"
#include "audio/loading/StemDescription.h"
#include "platform/Utf8Text.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

namespace quorvelle
{
namespace
{
    SongTrack track (const char* json) { return SongTrack::fromEntry (juce::JSON::parse (platform::textFromCString (json))); }
} // namespace

// A track list is read once where the request arrives: each field with the value's own conversion,
// an entry that is not an object read as one without fields, and no list at all told apart from an
// empty one.
TEST (SongTrackList, ReadsEveryEntryOnceWithTheValuesOwnConversions)
{
    for (const auto* notAList : { "", "\"bass\"", "{\"id\": \"a\"}", "12" })
    {
        SCOPED_TRACE (notAList);
        const auto read = SongTrackList::fromList (juce::JSON::parse (notAList));
        EXPECT_FALSE (read.listed);
        EXPECT_TRUE (read.empty());
    }
    const auto none = SongTrackList::fromList (juce::JSON::parse ("[]"));
    EXPECT_TRUE (none.listed);
    EXPECT_TRUE (none.empty());

    const auto read = SongTrackList::fromList (juce::JSON::parse (juce::String::fromUTF8 (R"([
        {"id": "t1", "name": "Bajo", "url": "file:///s/bajo.flac", "instrumentType": "BASS", "busOverride": "bass2", "volume": -6.5,
         "transposeWithSong": true, "overlayVolumeDb": -12},
        "bass",
        {"id": 7, "volume": "-3", "transposeWithSong": 1, "overlayVolumeDb": null, "gain": 0.5},
        {"instrumentType": ""}])")));
    ASSERT_TRUE (read.listed);
    ASSERT_EQ (read.size(), 4);

    const auto& full = read[0];
    EXPECT_EQ (std::tie (full.id, full.name, full.url, full.instrumentType, full.busOverride),
               std::make_tuple (juce::String ("t1"), juce::String ("Bajo"), juce::String ("file:///s/bajo.flac"), juce::String ("BASS"),
                                juce::String ("bass2")));
    EXPECT_EQ (std::tie (full.volume, full.transposeWithSong, full.overlayVolumeDb), std::make_tuple (-6.5, true, std::optional<double> (-12.0)));

    const auto& text = read[1];
    EXPECT_TRUE (text.id.isEmpty() && text.name.isEmpty() && text.url.isEmpty() && text.instrumentType.isEmpty());
    EXPECT_EQ (text.volume, 0.0);
    EXPECT_FALSE (text.transposeWithSong);
    EXPECT_FALSE (text.overlayVolumeDb.has_value());

    const auto& converted = read[2];
    EXPECT_EQ (converted.id, "7");
    EXPECT_DOUBLE_EQ (converted.volume, -3.0);
    EXPECT_TRUE (converted.transposeWithSong);
    ASSERT_TRUE (converted.overlayVolumeDb.has_value()) << "the key is there, so the level is given";
    EXPECT_EQ (*converted.overlayVolumeDb, 0.0);

    // The type is kept as sent; the stem's description is what makes an empty one melodic.
    EXPECT_TRUE (read[3].instrumentType.isEmpty());
    EXPECT_EQ (StemDescription::fromTrack (read[3]).instrumentType, "MELODIC");
}

TEST (StemDescription, ReadsTheEntryWithItsDefaults)
{
    const auto full = StemDescription::fromTrack (track (R"({"id":"t1","name":"Bajo","url":"file:///s/bajo.flac",
        "instrumentType":"BASS","busOverride":"bass2","volume":-6})"));
    EXPECT_EQ (full.trackId, "t1");
    EXPECT_EQ (full.name, "Bajo");
    EXPECT_EQ (full.url, "file:///s/bajo.flac");
    EXPECT_EQ (full.instrumentType, "BASS");
    EXPECT_EQ (full.busOverride, "bass2");
    EXPECT_FLOAT_EQ (full.volumeDb, -6.0f);
    EXPECT_NEAR (full.gain(), 0.5012f, 1.0e-4f);
    EXPECT_FALSE (full.isPercussive);
    EXPECT_FALSE (full.skipTranspose);

    // No type, an empty type, a type that is not a string; no volume: a melodic stem at 0 dB.
    for (const auto* json : { R"({"id":"a"})", R"({"id":"a","instrumentType":""})", R"({"id":"a","instrumentType":null})" })
    {
        SCOPED_TRACE (json);
        const auto stem = StemDescription::fromTrack (track (json));
        EXPECT_EQ (stem.instrumentType, "MELODIC");
        EXPECT_FLOAT_EQ (stem.volumeDb, 0.0f);
        EXPECT_FLOAT_EQ (stem.gain(), 1.0f);
        EXPECT_TRUE (stem.busOverride.isEmpty());
    }
}

TEST (StemDescription, UnpitchedStemsKeepTheirKeyUnlessAskedToFollow)
{
    struct Case
    {
        const char* json;
        bool percussive, skipTranspose;
    };
    const Case cases[] = {
        { R"({"instrumentType":"DRUMS"})", true, true },
        { R"({"instrumentType":"DRUMS","transposeWithSong":true})", true, false },
        { R"({"instrumentType":"MELODIC","name":"Drums L"})", true, true },
        { R"({"instrumentType":"MELODIC","name":"Piano"})", false, false },
        { R"({"instrumentType":"KEYS","transposeWithSong":true})", false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        const auto stem = StemDescription::fromTrack (track (c.json));
        EXPECT_EQ (stem.isPercussive, c.percussive);
        EXPECT_EQ (stem.skipTranspose, c.skipTranspose);
    }
}

TEST (StemDescription, VolumesAtOrBelowMinus100AreSilent)
{
    for (const auto& [db, gain] : { std::pair { 0.0f, 1.0f }, { 6.0f, 1.9953f }, { -99.0f, 1.122e-5f }, { -100.0f, 0.0f }, { -120.0f, 0.0f } })
    {
        SCOPED_TRACE (db);
        EXPECT_NEAR (stemGainForDb (db), gain, gain * 1.0e-3f);
    }
}
// A stem described on one road and kept as the next song's record on another: the loaded track
// takes every setting and gives the same ones back, its volume through a gain and back to dB.
TEST (StemDescription, ALoadedTrackGivesBackWhatItWasDescribedWith)
{
    const char* entries[] = {
        R"({"id":"k","url":"file:///s/keys.flac","instrumentType":"KEYS","busOverride":"keys","volume":-6})",
        R"({"id":"d","url":"file:///s/drums.wav","instrumentType":"DRUMS","volume":3.5})",
        R"({"id":"p","instrumentType":"PERCUSSION","transposeWithSong":true,"volume":-100})",
        R"({"id":"m"})",
    };
    for (const auto* json : entries)
    {
        SCOPED_TRACE (json);
        const auto given = StemDescription::fromTrack (track (json));
        LoadedTrack loaded;
        loaded.describe (given);
        EXPECT_FLOAT_EQ (loaded.volume, given.gain());

        const auto kept = loaded.description (given.trackId);
        EXPECT_EQ (kept.trackId, given.trackId);
        EXPECT_EQ (kept.url, given.url);
        EXPECT_EQ (kept.instrumentType, given.instrumentType);
        EXPECT_EQ (kept.busOverride, given.busOverride);
        EXPECT_EQ (kept.isPercussive, given.isPercussive);
        EXPECT_EQ (kept.skipTranspose, given.skipTranspose);
        EXPECT_NEAR (kept.volumeDb, given.volumeDb, 1.0e-4f);
        EXPECT_FLOAT_EQ (kept.gain(), given.gain());
    }
}
} // namespace quorvelle
