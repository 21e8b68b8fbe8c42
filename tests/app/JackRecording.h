// Recording the program's JACK outputs in the test's own JACK client, for the end-to-end tests on
// jackd's dummy backend.
#pragma once

#include "DummyJackServer.h"

#include "tests/support/SongAloneTake.h" // toneAmplitude

#include <juce_audio_formats/juce_audio_formats.h>

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace quorvelle::test
{
// The program's first outputs (two unless asked for more) recorded as floats by a JACK client of the
// test's own, into memory it holds from the start: nothing between the server and the samples can drop or shift a frame, and
// a test waits for what it needs to have been recorded rather than for a fixed time. Cycles the
// client was not handed (a gap in the server's frame count) are counted.
class JackTap
{
public:
    explicit JackTap (double capacitySeconds, double sampleRate = 48000.0, int outputs = 2)
        : capacity ((int64_t) (capacitySeconds * sampleRate)), channels ((size_t) outputs, std::vector<float> ((size_t) capacity)),
          ports ((size_t) outputs, nullptr)
    {
        jack_status_t status {};
        client = jack_client_open ("tap", JackNoStartServer, &status);
        if (client == nullptr)
            return;
        for (size_t c = 0; c < ports.size(); ++c)
            ports[c] = jack_port_register (client, ("in_" + std::to_string (c + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback (client, onProcess, this);
        bool connected = std::none_of (ports.begin(), ports.end(), [] (jack_port_t* p) { return p == nullptr; }) && jack_activate (client) == 0;
        for (size_t c = 0; c < ports.size() && connected; ++c)
            connected = jack_connect (client, ("quorvelle:out_" + std::to_string (c + 1)).c_str(), jack_port_name (ports[c])) == 0;
        if (! connected)
        {
            jack_client_close (client);
            client = nullptr;
        }
        // Returns once the server hands the tap its cycles, so that what the program plays from
        // then on is recorded from its first sample (a song started at once could begin before the
        // tap's first cycle).
        if (client != nullptr && ! waitUntilRecording())
            stop();
    }
    ~JackTap() { stop(); }
    JackTap (const JackTap&) = delete;
    JackTap& operator= (const JackTap&) = delete;

    // Connected to the program's outputs and recording (from the cycle after the connections, and
    // handed its cycles by the server when the constructor returned).
    bool running() const { return client != nullptr; }
    // Ends the recording; what was recorded stays. Cycles from the one that sees the end on add
    // nothing: closing disconnects the ports first, and a cycle after that would add silence.
    void stop()
    {
        ending.store (true, std::memory_order_release);
        if (client != nullptr)
            jack_client_close (client);
        client = nullptr;
    }
    // Frames recorded so far (each of them readable in every channel).
    int64_t recorded() const { return written.load (std::memory_order_acquire); }
    bool full() const { return recorded() >= capacity; }
    int gaps() const { return gapCount.load(); }

    // Waits (bounded: the bound only catches a hang, and a full recording ends it) until `enough`
    // says the recording holds what the test needs.
    bool waitFor (const std::function<bool()>& enough, int timeoutMs = 120000) const
    {
        const auto until = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
        for (;;)
        {
            if (enough())
                return true;
            if (full() || juce::Time::getMillisecondCounterHiRes() > until)
                return enough();
            juce::Thread::sleep (20);
        }
    }

    // Waits (bounded) until the tap has been handed a few cycles since its connections were made:
    // the server's graph holds them by then, so what the program plays from now on is recorded from
    // its first sample (a song started at once can begin before the tap's first cycle).
    bool waitUntilRecording() const
    {
        const auto from = recorded();
        return waitFor ([this, from] { return recorded() >= from + 2048; });
    }

    // The first frame that is not silent on any channel (where the sound begins), or the frames
    // recorded when there is none.
    size_t soundStart() const
    {
        const auto frames = (size_t) recorded();
        size_t first = frames;
        for (const auto& c : channels)
            first = std::min (first, (size_t) std::distance (c.begin(), std::find_if (c.begin(), c.begin() + (std::ptrdiff_t) first,
                                                                                       [] (float s) { return s != 0.0f; })));
        return first;
    }
    // Frames recorded from where the sound begins.
    size_t soundFrames() const { return (size_t) recorded() - soundStart(); }
    // Frames at the end of the recording that are silent on every channel (where the sound stopped),
    // or the frames recorded when nothing sounded.
    size_t silentTail() const
    {
        const auto frames = (size_t) recorded();
        size_t tail = 0;
        while (tail < frames && std::all_of (channels.begin(), channels.end(), [&] (const auto& c) { return c[frames - 1 - tail] == 0.0f; }))
            ++tail;
        return tail;
    }

    // The recording as it stands, from where the sound begins.
    std::vector<std::vector<float>> sound() const
    {
        const auto frames = (size_t) recorded();
        const auto first = std::min (soundStart(), frames);
        std::vector<std::vector<float>> out;
        for (const auto& c : channels)
            out.emplace_back (c.begin() + (std::ptrdiff_t) first, c.begin() + (std::ptrdiff_t) frames);
        return out;
    }
    // The whole recording as it stands.
    std::vector<std::vector<float>> all() const
    {
        const auto frames = (std::ptrdiff_t) recorded();
        std::vector<std::vector<float>> out;
        for (const auto& c : channels)
            out.emplace_back (c.begin(), c.begin() + frames);
        return out;
    }

    const int64_t capacity;

private:
    static int onProcess (jack_nframes_t n, void* arg)
    {
        auto& t = *static_cast<JackTap*> (arg);
        if (t.ending.load (std::memory_order_acquire))
            return 0;
        const auto frames = jack_last_frame_time (t.client);
        if (t.started && frames != t.nextFrame)
            t.gapCount.fetch_add (1);
        t.started = true;
        t.nextFrame = frames + n;
        const auto at = t.written.load (std::memory_order_relaxed);
        const auto take = std::min ((int64_t) n, t.capacity - at);
        if (take <= 0)
            return 0;
        for (size_t c = 0; c < t.ports.size(); ++c)
        {
            const auto* in = static_cast<const float*> (jack_port_get_buffer (t.ports[c], n));
            std::copy (in, in + take, t.channels[c].begin() + at);
        }
        t.written.store (at + take, std::memory_order_release);
        return 0;
    }

    std::vector<std::vector<float>> channels;
    std::vector<jack_port_t*> ports;
    jack_client_t* client = nullptr;
    bool started = false;
    jack_nframes_t nextFrame = 0;
    std::atomic<int64_t> written { 0 };
    std::atomic<bool> ending { false };
    std::atomic<int> gapCount { 0 };
};

// A recording's channels (as `JackTap::all()` or `sound()` give them) as an audio buffer.
inline juce::AudioBuffer<float> asAudioBuffer (const std::vector<std::vector<float>>& channels)
{
    juce::AudioBuffer<float> audio ((int) channels.size(), channels.empty() ? 0 : (int) channels[0].size());
    for (size_t c = 0; c < channels.size(); ++c)
        audio.copyFrom ((int) c, 0, channels[c].data(), (int) channels[c].size());
    return audio;
}

// The RMS of samples [from, from + n).
inline double rmsOf (const std::vector<float>& samples, size_t from, size_t n)
{
    double sum = 0.0;
    for (size_t i = 0; i < n && from + i < samples.size(); ++i)
        sum += (double) samples[from + i] * samples[from + i];
    return std::sqrt (sum / (double) n);
}
} // namespace quorvelle::test
