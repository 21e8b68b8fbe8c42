// Importing compressed recordings: the transcoder, with the program's formats, stores M4A, AAC and
// MP3 files as FLAC holding their gapless decode (ffmpeg's samples rounded to 16 bits, not shifted),
// and converts a 48 kHz Opus file to 44.1 kHz as sox's very-high-quality rate effect does.

#include "audio/loading/AudioFormats.h"
#include "audio/loading/Transcoder.h"
#include "tests/audio/loading/DecodeReference.h"
#include "tests/audio/loading/InBandSnr.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

using namespace quorvelle;
using namespace quorvelle::test;

// The stored FLAC holds 16-bit samples, which leave about 77 dB on this recording; a conversion
// shifted by one sample falls under 40 dB (as the rate conversion's own comparison shows).
constexpr double opusSnrFloorDb = 60.0;

TEST (CompressedImport, StoresTheGaplessDecodeAsFlac)
{
    const auto corpus = recordingCorpus();
    ASSERT_TRUE (corpus.getChildFile ("lena.wav").existsAsFile()) << "the recording corpus is missing: run scripts/setup-peer.sh";

    TempFolder temp;
    const auto root = temp / "root";
    juce::AudioFormatManager formats;
    registerAudioFormats (formats);
    std::mutex lock;
    std::vector<juce::var> events;
    TranscoderThread transcoder (formats, [root] { return root; }, [&] (const juce::var& event) {
        std::scoped_lock sl (lock);
        events.push_back (event);
    });
    auto import = [&] (const juce::String& name) -> juce::var {
        TranscodeJob job;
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
            juce::Thread::sleep (10);
        }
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
        EXPECT_LT (maxDifference (*reference, *stored), 1.5f / 32768.0f) << "16-bit rounding of the same decode";
    }

    // Opus decodes at 48 kHz: the stored file is the 44.1 kHz conversion, trunc(samples x 44100 / 48000) long,
    // and it sounds as sox's very-high-quality conversion of ffmpeg's decode does (undithered float).
    const auto opus = import ("lena.opus");
    ASSERT_TRUE (static_cast<bool> (opus.getProperty ("transcoded", false))) << juce::JSON::toString (opus);
    const auto reference = ffmpegDecode (corpus.getChildFile ("lena.opus"));
    const auto stored = ffmpegDecode (juce::File (opus.getProperty ("path", {}).toString()));
    ASSERT_TRUE (stored.has_value() && reference.has_value());
    EXPECT_EQ (static_cast<int> (opus.getProperty ("sampleRate", 0)), 44100);
    EXPECT_EQ (stored->getNumSamples(), static_cast<int> (static_cast<juce::int64> (reference->getNumSamples()) * 44100 / 48000));

    const auto decoded48 = temp / "opus48.wav", converted = temp / "opus441.wav";
    ASSERT_TRUE (runToTheEnd ({ "ffmpeg", "-v", "error", "-i", corpus.getChildFile ("lena.opus").getFullPathName(), "-map", "0:a:0", "-c:a", "pcm_f32le",
                                decoded48.getFullPathName() }));
    ASSERT_TRUE (runToTheEnd ({ "sox", decoded48.getFullPathName(), "-e", "floating-point", "-b", "32", converted.getFullPathName(), "rate", "-v", "44100" }));
    const auto soxConversion = ffmpegDecode (converted);
    ASSERT_TRUE (soxConversion.has_value());
    ASSERT_EQ (soxConversion->getNumChannels(), stored->getNumChannels());
    const int common = std::min (soxConversion->getNumSamples(), stored->getNumSamples());
    ASSERT_GT (common, 44100);
    for (int c = 0; c < stored->getNumChannels(); ++c)
    {
        std::vector<double> ours ((size_t) common), theirs ((size_t) common);
        for (int i = 0; i < common; ++i)
        {
            ours[(size_t) i] = stored->getSample (c, i);
            theirs[(size_t) i] = soxConversion->getSample (c, i);
        }
        const auto snr = inBandSnrDb (ours, theirs, 44100.0);
        std::printf ("opus import, channel %d: in-band SNR %.1f dB against sox rate -v\n", c, snr);
        EXPECT_GE (snr, opusSnrFloorDb) << "channel " << c;
    }
}
