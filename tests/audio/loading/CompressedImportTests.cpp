// Importing compressed recordings: the transcoder, with the program's formats, stores M4A, AAC and
// MP3 files as FLAC holding their gapless decode (ffmpeg's samples rounded to 16 bits, not shifted),
// and converts a 48 kHz Opus file to 44.1 kHz.

#include "audio/loading/AudioFormats.h"
#include "audio/loading/Transcoder.h"
#include "tests/audio/loading/DecodeReference.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace quorvelle;
using namespace quorvelle::test;

// Runs one transcoder for the whole test and feeds it one recording at a time. Its callback
// appends events to a shared list, and the import helper queues a job, then polls that list until
// the job's completion event appears. The event's path leads to the stored file, which ffmpeg
// decodes for comparison with its own decode of the source.
TEST (CompressedImport, StoresTheGaplessDecodeAsFlac)
{
    const auto corpus = recordingCorpus();
    ASSERT_TRUE (corpus.getChildFile ("lena.wav").existsAsFile()) << "the recording corpus is missing: run scripts/setup-peer.sh";

    TempFolder temp;
    const auto root = temp / "root";
    juce::AudioFormatManager formats;
    registerAudioFormats (formats);
    // The callback holds references to the lock and the list, so both are declared before the
    // transcoder and outlive it.
    std::mutex lock;
    std::vector<juce::var> events;
    TranscoderThread transcoder (formats, [root] { return root; }, [&] (const juce::var& event) {
        std::scoped_lock sl (lock);
        events.push_back (event);
    });
    auto import = [&] (const juce::String& name) -> juce::var {
        TranscodeJob job;
        // The file name serves as the id that the poll matches. Events are never cleared, so
        // importing the same name twice would return the first result at once.
        job.id = name;
        job.trackId = "t";
        job.filename = name;
        job.sourcePath = corpus.getChildFile (name).getFullPathName();
        transcoder.enqueue (std::move (job));
        for (int i = 0; i < 3000; ++i) // a bound that only catches a hang
        {
            {
                std::scoped_lock sl (lock);
                for (const auto& e : events)
                    if (e.getProperty ("id", {}).toString() == name && e.getProperty ("action", {}).toString() == "TRANSCODE_COMPLETE")
                        return e;
            }
            // Sleeps outside the lock's scope so the callback can append meanwhile; 3000 rounds of
            // 10 ms give about 30 s.
            juce::Thread::sleep (10);
        }
        // An empty value has no "transcoded" property, so the caller's check falls back to false
        // and fails.
        return {};
    };

    for (const char* name : { "lena.m4a", "lena.aac", "lena.mp3" })
    {
        SCOPED_TRACE (name);
        const auto event = import (name);
        ASSERT_TRUE (static_cast<bool> (event.getProperty ("transcoded", false))) << juce::JSON::toString (event);
        EXPECT_EQ (event.getProperty ("outputFormat", {}).toString(), "flac");
        const juce::File flac (event.getProperty ("path", {}).toString());
        const auto stored = ffmpegDecode (flac);
        const auto reference = ffmpegDecode (corpus.getChildFile (name));
        ASSERT_TRUE (stored.has_value() && reference.has_value());
        EXPECT_EQ (stored->getNumChannels(), reference->getNumChannels());
        EXPECT_EQ (stored->getNumSamples(), reference->getNumSamples());
        // Rounding moves a sample by at most half a 16-bit step; the bound allows one and a half,
        // about 4.6e-5. Only common samples are compared, hence the count checks before it.
        EXPECT_LT (maxDifference (*reference, *stored), 1.5f / 32768.0f) << "16-bit rounding of the same decode";
    }

    // Opus decodes at 48 kHz: the stored file is the 44.1 kHz conversion, trunc(samples x 44100 / 48000) long.
    const auto opus = import ("lena.opus");
    ASSERT_TRUE (static_cast<bool> (opus.getProperty ("transcoded", false))) << juce::JSON::toString (opus);
    const auto reference = ffmpegDecode (corpus.getChildFile ("lena.opus"));
    const auto stored = ffmpegDecode (juce::File (opus.getProperty ("path", {}).toString()));
    ASSERT_TRUE (stored.has_value() && reference.has_value());
    EXPECT_EQ (static_cast<int> (opus.getProperty ("sampleRate", 0)), 44100);
    // The product needs 64 bits: 12 s is 576000 samples, times 44100 is about 2.5e10, giving
    // 529200.
    EXPECT_EQ (stored->getNumSamples(), static_cast<int> (static_cast<juce::int64> (reference->getNumSamples()) * 44100 / 48000));
}
