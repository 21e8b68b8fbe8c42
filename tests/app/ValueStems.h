// Stems whose every sample is known, for the tests that hear a song change from outside, and the
// song request that carries one.
#pragma once

#include "ProgramProcess.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvelle::test
{
// A stereo 16-bit WAV stem at `rate` whose sample i holds value (i), and its track object. (The WAV
// writer scales by 32767: these floats come out as the exact values.)
inline juce::var valueStem (const TempFolder& temp, const juce::String& id, double seconds, double rate, const std::function<int (int)>& value)
{
    juce::AudioBuffer<float> buffer (2, (int) (seconds * rate));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (c, i, (float) value (i) / 32767.0f);
    const auto file = temp / (id + ".wav");
    EXPECT_TRUE (writeAudioFile (file, buffer, rate, FixtureFormat::wav16));
    return makeObject ({ { "id", id }, { "name", id }, { "url", "file://" + file.getFullPathName() }, { "instrumentType", "DRUMS" } });
}

// A song of one track at 120 bpm in 4/4, eight bars, as LOAD_SONG or PRELOAD_SONG.
inline juce::var oneTrackSongRequest (const juce::String& action, const juce::String& songId, const juce::var& track)
{
    return makeObject ({ { "action", action }, { "songId", songId }, { "bpm", 120 }, { "numBars", 8 },
                         { "timeSignature", juce::Array<juce::var> { 4, 4 } }, { "tracks", juce::Array<juce::var> { track } } });
}
} // namespace quorvelle::test
