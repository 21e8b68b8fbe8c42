/*
 * Renders whole stems at a new tempo and key ahead of playback, on background threads. One
 * processor thread waits for jobs; `startJob` hands it the newest one, and `runJob` shares that
 * job's tracks among workers, as many as the cores and the memory allow. Each worker claims a
 * track and gets its output as a plain copy, from the disk cache or from `renderOfflineStretch`,
 * which pulls the stem block by block through a `TimeStretcher`. The workers share one `RunState`
 * for claims, outputs and progress, while a spin lock guards the pending job and the decision to
 * end the thread. A cancel is polled between tracks and between blocks.
 */
#include "audio/loading/OfflineStretch.h"

#include "audio/graph/TimeStretcher.h"
#include "audio/loading/StemReaders.h"
#include "audio/loading/StretchCache.h"
#include "platform/ThreadLaunch.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace quorvelle
{
// Both limits are inclusive: half to double speed, and an octave up or down. The finite checks
// turn away NaN and infinity.
bool isValidStretchRequest (double ratio, double semitones)
{
    return std::isfinite (ratio) && std::isfinite (semitones) && ratio >= 0.5 && ratio <= 2.0 && std::abs (semitones) <= 12.0;
}

// The ratio is a speed, so a larger one gives fewer samples. A part sample counts as a whole one:
// 100 samples at 1.5 give 66.67, so 67. An empty stem or a ratio of zero or less gives 0.
juce::int64 stretchedLength (juce::int64 length, double ratio)
{
    return length > 0 && ratio > 0.0 ? (juce::int64) std::ceil ((double) length / ratio) : 0;
}

// Four bytes for each float sample. The 64-bit cast comes first, so long stems do not overflow an
// int; a channel count below 1 counts as one, a negative length as none.
juce::int64 stretchTrackBytes (int channels, juce::int64 samples)
{
    return (juce::int64) std::max (channels, 1) * std::max<juce::int64> (samples, 0) * 4;
}

StretchJobAdmission admitStretchJobOver (const std::vector<juce::int64>& trackBytes, double ratio, int hardwareThreads, juce::int64 availableBytes)
{
    juce::int64 total = 0, peak = 0;
    for (const auto bytes : trackBytes)
    {
        total += bytes;
        peak = std::max (peak, bytes);
    }
    StretchJobAdmission result;
    result.wantedWorkers = std::min (std::max ((int) trackBytes.size(), 1), std::max (hardwareThreads - 1, 1));
    const double lengthFactor = ratio > 0.0 ? 1.0 / ratio : 1.0;
    result.admission = admitStretchJob (total, peak, result.wantedWorkers, lengthFactor, availableBytes);
    return result;
}

std::optional<juce::AudioBuffer<float>> renderOfflineStretch (const juce::AudioBuffer<float>& source, const OfflineStretchSettings& settings,
                                                              const std::function<bool()>& shouldStop,
                                                              const std::function<void (double)>& progress, OfflineStretchReport* report)
{
    // The stretcher reads the buffer in place.
    std::vector<const float*> pointers ((size_t) std::max (source.getNumChannels(), 0));
    // Points into the source at `start` and copies nothing, so the block length is not needed. The
    // pointer array is reused, which makes the answer valid only until the next call.
    const auto read = [&] (juce::int64 start, int) -> const float* const*
    {
        for (int c = 0; c < source.getNumChannels(); ++c)
            pointers[(size_t) c] = source.getReadPointer (c, (int) start);
        return pointers.data();
    };
    return renderOfflineStretch (source.getNumChannels(), source.getNumSamples(), read, settings, shouldStop, progress, report);
}

std::optional<juce::AudioBuffer<float>> renderOfflineStretch (const std::vector<Int16ChannelData>& source, const OfflineStretchSettings& settings,
                                                              const std::function<bool()>& shouldStop,
                                                              const std::function<void (double)>& progress, OfflineStretchReport* report)
{
    const int channels = (int) source.size();
    const juce::int64 length = channels > 0 ? source.front().numSamples : 0;
    if (channels < 1 || length < 1)
        return std::nullopt;

    // One block of float samples, refilled from the 16-bit channels for every call.
    juce::AudioBuffer<float> chunk (channels, std::max (1, (int) std::min<juce::int64> (length, std::max (1, settings.blockSamples))));
    std::vector<const float*> pointers ((size_t) channels);
    // Each call overwrites `chunk`, so the render must use one block up before it asks for the
    // next. `n` has to fit the chunk, which holds the smaller of the stem and one block, the same
    // limit the render loop puts on `n`.
    const auto read = [&] (juce::int64 start, int n) -> const float* const*
    {
        for (int c = 0; c < channels; ++c)
        {
            auto* to = chunk.getWritePointer (c);
            const auto& from = source[(size_t) c];
            // The first channel sets the length, and a shorter one is filled up with silence. With
            // 1200 samples in a channel, a block of 512 from 1000 has 200 real samples and 312
            // zeros.
            const int have = (int) std::clamp<juce::int64> (from.numSamples - start, 0, n);
            const int16_t* samples = from.samples.get() + start;
            // The factor is 1/32768, so -32768 becomes -1.0 and 16384 becomes 0.5.
            for (int i = 0; i < have; ++i)
                to[i] = (float) samples[i] * 0.000030517578125f;
            std::fill (to + have, to + n, 0.0f);
            pointers[(size_t) c] = to;
        }
        return pointers.data();
    };
    return renderOfflineStretch (channels, length, read, settings, shouldStop, progress, report);
}

// The render itself, which both overloads above end in. It primes the stretcher with silence,
// feeds the stem in blocks, then flushes, and cuts the stretcher's delay off the front so that the
// result lines up with the source. An empty stem, an invalid request or a stop gives no buffer at
// all, never a part of one.
std::optional<juce::AudioBuffer<float>> renderOfflineStretch (int channels, juce::int64 length, const OfflineStretchBlockSource& source,
                                                              const OfflineStretchSettings& settings, const std::function<bool()>& shouldStop,
                                                              const std::function<void (double)>& progress, OfflineStretchReport* report)
{
    const double ratio = settings.ratio;
    if (channels < 1 || length < 1 || ! isValidStretchRequest (ratio, settings.semitones))
        return std::nullopt;

    // A caller can set the exact length it wants; otherwise it follows from the ratio.
    const auto outLength = settings.outputLength > 0 ? settings.outputLength : stretchedLength (length, ratio);
    const auto rate = (double) (float) settings.sampleRate;
    TimeStretcher stretcher (TimeStretcher::Engine::offline);
    // The two sizes are 0.12 and 0.03 of a second: 5760 and 1440 samples at 48000 Hz.
    stretcher.configure (channels, (int) (rate * 0.12), (int) (rate * 0.03), settings.sampleRate);
    if (std::abs (settings.semitones) > 0.001f)
        stretcher.setTransposeSemitones (settings.semitones);
    const int inLatency = stretcher.inputLatency();
    const int latency = inLatency + stretcher.outputLatency();
    if (report != nullptr)
        *report = { inLatency, stretcher.outputLatency() };

    juce::AudioBuffer<float> result (channels, (int) outLength);
    // Must be cleared, because the flush below may end early and what it did not fill has to be
    // silence.
    result.clear();

    const int block = std::max (1, settings.blockSamples);
    // The scratch buffer serves twice: as the silent input for priming and as the output of each
    // call. It therefore holds the larger of the input latency and one block's output; a block of
    // 4096 at 0.5 can give 8192 samples, so 8193 are reserved.
    const int scratchLength = std::max (inLatency, (int) std::ceil (block / ratio) + 1);
    juce::AudioBuffer<float> scratch (channels, scratchLength);
    std::vector<const float*> in ((size_t) channels);
    std::vector<float*> out ((size_t) channels);
    for (int c = 0; c < channels; ++c)
        out[(size_t) c] = scratch.getWritePointer (c);

    // The output counts from the first sample after the primed input; its first `latency` samples
    // are the stretcher's delay and are dropped.
    juce::int64 produced = 0;
    // Copies the part of the last `n` output samples that lies between `latency` and `latency +
    // outLength`, counted over the whole run. With a latency of 1000, 900 samples produced and 300
    // more, samples 1000 to 1199 are kept: 200 samples from offset 100 of the scratch go to the
    // start of the result. `produced` advances by the full `n` even when nothing was kept.
    const auto keep = [&] (int n)
    {
        for (int c = 0; c < channels; ++c)
        {
            const auto from = std::max<juce::int64> (produced, latency);
            const auto to = std::min<juce::int64> (produced + n, latency + outLength);
            if (to > from)
                juce::FloatVectorOperations::copy (result.getWritePointer (c, (int) (from - latency)), out[(size_t) c] + (from - produced), (int) (to - from));
        }
        produced += n;
    };

    scratch.clear();
    for (int c = 0; c < channels; ++c)
        in[(size_t) c] = scratch.getReadPointer (c);
    // Fills the stretcher's input delay with silence and asks for no output, so the count in
    // `produced` starts with the first real sample. Input and output point at the same scratch
    // memory here, which works only because zero output samples are written.
    stretcher.process (in.data(), inLatency, out.data(), 0);

    for (juce::int64 consumed = 0; consumed < length;)
    {
        // Asked once before each block, so a stop takes effect after at most one more block and
        // drops what was rendered.
        if (shouldStop != nullptr && shouldStop())
            return std::nullopt;
        const int n = (int) std::min<juce::int64> (length - consumed, block);
        // Takes the difference of two rounded positions instead of rounding each block, so
        // rounding errors do not add up. Blocks of 1000 at 1.5 give 667, 667 and 666, together the
        // 2000 that 3000 samples should give; rounding each one up would give 2001.
        const int wanted = (int) (stretchedLength (consumed + n, ratio) - stretchedLength (consumed, ratio));
        stretcher.process (source (consumed, n), n, out.data(), wanted);
        keep (wanted);
        consumed += n;
        if (progress != nullptr)
            progress ((double) consumed / (double) length);
    }

    // The last input is still inside the stretcher: its remaining output completes the length.
    while (produced < latency + outLength)
    {
        // One flush may not write more than the scratch buffer holds, so a long remainder takes
        // several rounds.
        const int wanted = (int) std::min<juce::int64> (latency + outLength - produced, scratchLength);
        const int written = stretcher.flush (out.data(), wanted);
        // Without this a stretcher that has nothing more to give would keep the loop running
        // forever. The rest of the result stays silent.
        if (written <= 0)
            break;
        keep (written);
    }
    return result;
}

//==============================================================================
struct OfflineStretchProcessor::RunState
{
    // A reference to the job that `runJob` holds, so the state must not be used once that job has
    // been moved away.
    const Job& job;
    // One slot for each track, in the job's order. The vector gets its size before the workers
    // start, and a worker writes only the slot it claimed, so the slots need no lock. A null slot
    // is a failed track.
    std::vector<std::unique_ptr<juce::AudioBuffer<float>>> outputs;
    juce::int64 totalWeight = 0;
    // Progress in units of track weight, added up by the workers, so that a heavy track moves the
    // percentage more than a light one.
    std::atomic<juce::int64> doneWeight { 0 };
    std::atomic<int> nextTrack { 0 }, tracksDone { 0 }, lazyReloads { 0 };
    std::atomic<juce::int64> lastReportMs { 0 };
};

namespace
{
juce::String first (const juce::String& text, int n) { return text.substring (0, n); }

// The cached render when the file is there, proves itself against its record (made at `ratio`
// and `semitones` from the take `originalUrl` names now) and holds the whole stem of `channels` ×
// `length` samples stretched; any other file (broken, empty, short, of another take) is a miss.
// A file of an older build is measured against the unstretched stem (`originalSoundsFrom` tells
// where it sounds, `take` which take of the original it is) and, once read whole, gains its record.
std::unique_ptr<juce::AudioBuffer<float>> readCachedStretch (const juce::File& path, int channels, juce::int64 length, double ratio,
                                                             float semitones, double sampleRate, const juce::String& originalUrl,
                                                             const platform::FileStamp& take,
                                                             const std::function<bool (juce::int64)>& originalSoundsFrom,
                                                             const std::function<void (const juce::String&)>& log)
{
    if (! isStretchCacheFilePresent (path))
        return nullptr;
    juce::String unusable;
    std::shared_ptr<const StretchCacheFile> proven;
    auto reader = openWholeStretchCacheFile (path, length, channels, ratio, semitones, sampleRate, originalUrl, unusable, originalSoundsFrom, &proven);
    if (reader == nullptr)
    {
        if (log != nullptr)
            log ("[STRETCH-CACHE] cached file not used (" + unusable + ") | " + path.getFullPathName());
        return nullptr;
    }
    // A JUCE buffer counts its samples in an int, so a longer file is treated as a miss before the
    // casts below could cut its length.
    if (reader->lengthInSamples > std::numeric_limits<int>::max())
        return nullptr;
    auto buffer = std::make_unique<juce::AudioBuffer<float>> ((int) reader->numChannels, (int) reader->lengthInSamples);
    if (! reader->read (buffer.get(), 0, (int) reader->lengthInSamples, 0, true, true))
        return nullptr;
    if (const auto line = writeRecordOfOlderFile (*proven, path, take, ratio, semitones); line.isNotEmpty() && log != nullptr)
        log ("[STRETCH-CACHE] " + line);
    return buffer;
}

// Whether 16-bit channels rise to audibleLevel anywhere from `from` to their end.
bool int16SoundsFrom (const std::vector<Int16ChannelData>& channels, juce::int64 from)
{
    // Rounded up so that the integer comparison accepts nothing below the float level: a level of
    // 0.001 would be 32.768, hence 33.
    const auto level = (int) std::ceil (audibleLevel * 32768.0f);
    for (const auto& channel : channels)
        for (auto i = std::max<juce::int64> (0, from); i < channel.numSamples; ++i)
            if (std::abs ((int) channel.samples.get()[i]) >= level)
                return true;
    return false;
}
} // namespace

OfflineStretchProcessor::OfflineStretchProcessor (Callbacks callbacksIn) : juce::Thread ("OfflineStretch"), callbacks (std::move (callbacksIn)) {}

OfflineStretchProcessor::~OfflineStretchProcessor() { cancelAndWait(); }

int OfflineStretchProcessor::getHardwareThreads() const
{
    // A positive `hardwareThreads` overrides the machine's count. The standard library may answer
    // 0 when it cannot tell, which becomes 1.
    return hardwareThreads > 0 ? hardwareThreads : (int) std::max (1u, std::thread::hardware_concurrency());
}

void OfflineStretchProcessor::log (const juce::String& line) const
{
    if (callbacks.log != nullptr)
        callbacks.log (line);
}

// Keeps just one job waiting: a second call replaces a job that has not been taken yet, while a
// job already running goes on to its end. Use `cancelAndWait` first to stop that one.
void OfflineStretchProcessor::startJob (Job job)
{
    bool restart = false;
    {
        const juce::SpinLock::ScopedLockType lock (pendingLock);
        pendingJob = std::move (job);
        hasPendingJob = true;
        // Read under the same lock as the store of the job. If the thread is not ending, it is
        // bound to see the job on its next pass, and `notify` only shortens its wait.
        restart = exiting || threadShouldExit();
        exiting = false;
    }
    if (! restart)
    {
        notify();
        return;
    }
    // The thread has decided to end (or never ran): it takes no more jobs, so start it again.
    waitForExit();
    // JUCE does not start a thread that is still running, so the old run has to be over by now.
    // The job stays in `pendingJob`, where the new run finds it.
    startThread();
}

// Drops the waiting job before it signals the exit, then blocks until the thread has ended. It
// must not be called from the processor's own thread, and so not from a callback made there,
// because it would wait for itself.
void OfflineStretchProcessor::cancelAndWait()
{
    {
        const juce::SpinLock::ScopedLockType lock (pendingLock);
        hasPendingJob = false;
        pendingJob = {};
    }
    signalThreadShouldExit();
    notify();
    waitForExit();
}

void OfflineStretchProcessor::waitForExit()
{
    // Has no time limit: the thread ends by itself at its next exit check, so a worker may first
    // finish the block or file it is busy with.
    while (isThreadRunning())
        waitForThreadToExit (50);
}

void OfflineStretchProcessor::run()
{
    for (;;)
    {
        std::optional<Job> job;
        {
            const juce::SpinLock::ScopedLockType lock (pendingLock);
            if (threadShouldExit())
            {
                // Set under the lock, so a `startJob` that gets the lock after this one knows it
                // must start the thread again.
                exiting = true;
                return;
            }
            if (hasPendingJob)
            {
                job = std::move (pendingJob);
                // Resets the moved-from job, so the member does not keep hold of anything the job
                // carried.
                pendingJob = {};
                hasPendingJob = false;
            }
        }
        if (job.has_value())
        {
            // Runs outside the lock: a render can take long, and a caller of `startJob` would spin
            // all that time.
            runJob (std::move (*job));
            continue;
        }
        // True after a `notify`, false when the idle time ran out. A wake-up goes back to the top,
        // where the exit flag and the pending job are both looked at again.
        if (wait (idleTimeoutMs))
            continue;

        // Idle: end, unless a job came in meanwhile. The decision is taken under the lock that
        // `startJob` stores its job under, so a job is either seen here or restarts the thread.
        if (exitDecisionHook != nullptr)
            exitDecisionHook();
        const juce::SpinLock::ScopedLockType lock (pendingLock);
        if (hasPendingJob && ! threadShouldExit())
            continue;
        exiting = true;
        return;
    }
}

// Plans and runs one job on the processor thread: progress at zero, worker count, workers, then
// the result. A cancelled job ends without a call to `finished`, and its outputs are freed with
// `state`.
void OfflineStretchProcessor::runJob (Job job)
{
    RunState state { job };
    const int n = (int) job.tracks.size();
    if (callbacks.progress != nullptr)
        callbacks.progress (job.songId, 0, n, 0);
    if (threadShouldExit())
        return;

    // The job runs whatever the admission says (APPLY_STRETCH refused what does not fit); it only
    // takes fewer workers when memory is short.
    std::vector<juce::int64> trackBytes;
    for (const auto& track : job.tracks)
        trackBytes.push_back (track.bytes);
    // Minus one is handed on when there is no callback to ask.
    const auto available = callbacks.availableMemory != nullptr ? callbacks.availableMemory() : (juce::int64) -1;
    const auto admitted = admitStretchJobOver (trackBytes, job.ratio, getHardwareThreads(), available);
    // Keeps the count between 1 and the wanted number: an admission of 2 out of 6 gives 2, and one
    // of 0 still gives 1.
    const int workers = std::max (1, std::min ((int) admitted.admission.workers, admitted.wantedWorkers));
    if (workers < admitted.wantedWorkers)
        log ("[ADMISSION] stretch workers clamped by memory: " + juce::String (workers) + "/" + juce::String (admitted.wantedWorkers) + " (peak~"
             + juce::String (bytesToLogMb (admitted.admission.neededBytes)) + "MB)");

    state.outputs.resize ((size_t) n);
    // A weight below 1 counts as 1, so every track moves the progress and the total is above zero
    // for any job with tracks.
    for (const auto& track : job.tracks)
        state.totalWeight += std::max<juce::int64> (1, track.weight);

    const auto started = juce::Time::getMillisecondCounterHiRes();
    // `state` lives on this stack and its outputs are moved out below, so no worker may still be
    // running after this call.
    platform::runOnThreads (workers, [this, &state] { stretchWorker (state); });

    if (threadShouldExit())
        return;

    log ("[STRETCH-PERF] JOB DONE | song=" + first (job.songId, 8) + " tracks=" + juce::String (n) + " r=" + juce::String (job.ratio, 4)
         + " st=" + juce::String (job.semitones, 2) + " | process=" + juce::String ((juce::Time::getMillisecondCounterHiRes() - started) / 1000.0, 1)
         + "s workers=" + juce::String (workers) + " lazyReloads=" + juce::String (state.lazyReloads.load()));

    if (callbacks.finished != nullptr)
    {
        auto result = std::make_shared<Result>();
        // The outputs go first and the job last, because `state.job` refers to the job that is
        // moved on the next line.
        result->outputs = std::move (state.outputs);
        result->job = std::move (job);
        callbacks.finished (std::move (result));
    }
}

// Drops reports less than 150 ms after the last one unless forced, as they are at the end of each
// track. The percentage comes from the weights, not the track count: 300 done of 900 is 33, even
// if no track is complete.
void OfflineStretchProcessor::reportProgress (RunState& state, bool force)
{
    const auto now = (juce::int64) juce::Time::getMillisecondCounterHiRes();
    if (! force && now - state.lastReportMs.load() < 150)
        return;
    state.lastReportMs = now;
    const auto total = state.totalWeight;
    const int percent = total > 0 ? (int) std::clamp<juce::int64> (state.doneWeight.load() * 100 / total, 0, 100) : 0;
    if (callbacks.progress != nullptr)
        callbacks.progress (state.job.songId, state.tracksDone.load(), (int) state.job.tracks.size(), percent);
}

void OfflineStretchProcessor::stretchWorker (RunState& state)
{
    const juce::ScopedNoDenormals noDenormals;
    const int n = (int) state.job.tracks.size();
    for (;;)
    {
        if (threadShouldExit())
            return;
        // The atomic increment gives each index to one worker. The counter runs past the last
        // track, as every worker that finds none left adds one more.
        const int i = state.nextTrack++;
        if (i >= n)
            return;
        const auto& input = state.job.tracks[(size_t) i];
        if (beforeTrackHook != nullptr)
            beforeTrackHook (input.trackId);

        // The same lower limit as in `runJob`; with another one the finished weights would not add
        // up to the total.
        const auto weight = std::max<juce::int64> (1, input.weight);
        juce::int64 reported = 0;
        bool failed = false;
        std::unique_ptr<juce::AudioBuffer<float>> output;
        // Whatever the track throws (a failed allocation included) fails this track, as a failed
        // read does; it never leaves the worker's thread.
        try
        {
            output = stretchTrack (state, input, failed, [&] (double x)
            {
                // Turns the track's fraction into weight and adds only what is new. For a weight
                // of 200, 0.25 adds 50 and 0.5 adds another 50; a step too small for one whole
                // unit adds nothing yet.
                const auto b = (juce::int64) ((double) weight * std::clamp (x, 0.0, 1.0));
                if (b > reported)
                {
                    state.doneWeight += b - reported;
                    reported = b;
                    reportProgress (state, false);
                }
            });
        }
        catch (const std::exception& e)
        {
            output.reset();
            failed = true;
            log ("[STRETCH] track " + input.trackId + " failed: " + juce::String (e.what()));
        }
        catch (...)
        {
            output.reset();
            failed = true;
            log ("[STRETCH] track " + input.trackId + " failed");
        }
        // Adds what the render did not report. Copies, cache hits and failures make no progress
        // calls, so their full weight, or what is left of it, is added here.
        if (reported < weight)
            state.doneWeight += weight - reported;

        if (output == nullptr && ! failed)
            return; // stopped by a cancel
        // A failed track arrives here with a null output and still counts as done, so one bad stem
        // does not end the job.
        state.outputs[(size_t) i] = std::move (output);
        ++state.tracksDone;
        reportProgress (state, true);
    }
}

// The unstretched stem of one track: the playing 16-bit channels, stretched as they are a block at
// a time with no float copy of the stem, or a float buffer, looked up at most once: the playing
// one while it is still the stem, else one rebuilt here (from the playing 16-bit samples or the
// file) and owned until the render no longer needs it.
struct OfflineStretchProcessor::TrackOriginal
{
    // `stretchTrack` fills the first three members by position, so their order matters. `take` is
    // initialised from `input` and has to stay below it.
    const TrackInput& input;
    std::atomic<int>& lazyReloads;
    const std::vector<Int16ChannelData>* int16 = nullptr;
    std::unique_ptr<juce::AudioBuffer<float>> owned;
    const juce::AudioBuffer<float>* floats = nullptr;
    // The take the stem above was read from: the playing samples' while they are it, else the
    // take read again.
    platform::FileStamp take = input.samplesAreOriginal ? input.original : platform::FileStamp {};

    // The playing 16-bit channels when they are still the stem and fit one buffer's length.
    static const std::vector<Int16ChannelData>* playingInt16 (const TrackInput& input)
    {
        // Samples that also have a float buffer are turned down here, as `findFloats` can hand
        // that buffer out without any conversion.
        if (! input.samplesAreOriginal || input.samples == nullptr || input.samples->buffer != nullptr)
            return nullptr;
        const auto length = input.samples->numSamples();
        return length > 0 && length <= std::numeric_limits<int>::max() ? input.samples->int16Channels.get() : nullptr;
    }

    // Tries the sources from cheap to dear: the playing float buffer, a conversion of the playing
    // 16-bit samples, then a reload. Only the last two fill `owned`; the playing buffer still
    // belongs to `input.samples`. Null when none of them gives a stem.
    const juce::AudioBuffer<float>* findFloats()
    {
        if (input.samplesAreOriginal && input.samples != nullptr)
        {
            if (input.samples->buffer != nullptr)
                return floats = input.samples->buffer.get();
            if (input.samples->int16Channels != nullptr && (owned = floatFromInt16 (*input.samples->int16Channels)) != nullptr)
                ++lazyReloads;
        }
        if (owned == nullptr && input.reloadOriginal != nullptr)
        {
            // Read into a local stamp, so a reload that fails leaves `take` as it was.
            platform::FileStamp read;
            if ((owned = input.reloadOriginal (read)) != nullptr)
            {
                take = read;
                ++lazyReloads;
            }
        }
        return floats = owned.get();
    }
};

// Gives one track's output by the cheapest way that fits: copy, cache or render. Null with
// `failed` set means there was no stem to work from; null without it is taken by the worker as a
// stop.
std::unique_ptr<juce::AudioBuffer<float>> OfflineStretchProcessor::stretchTrack (RunState& state, const TrackInput& input, bool& failed,
                                                                                  const std::function<void (double)>& progress)
{
    const auto& job = state.job;
    const float semitones = input.skipTranspose ? 0.0f : job.semitones;
    const double ratio = job.ratio;
    const auto id8 = first (input.trackId, 8);
    const auto started = juce::Time::getMillisecondCounterHiRes();

    // The unstretched stem: the playing samples while they are still it, else read again.
    TrackOriginal original { input, state.lazyReloads, TrackOriginal::playingInt16 (input) };

    // Neither tempo nor key changes, so the stem is handed back as it is, and the cache is neither
    // read nor written.
    if (std::abs (ratio - 1.0) < 1e-9 && std::abs (semitones) < 0.001f)
    {
        if (original.findFloats() == nullptr)
        {
            failed = true;
            return nullptr;
        }
        // A stem rebuilt for this call is the copy itself.
        auto copy = original.owned != nullptr ? std::move (original.owned) : std::make_unique<juce::AudioBuffer<float>> (*original.floats);
        log ("[STRETCH-PERF] trk=" + id8 + juce::String::fromUTF8 (" NO-OP (r=1, st=0) \xe2\x86\x92 copia directa | took=")
             + juce::String (juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - started)) + "ms");
        return copy;
    }

    juce::File cacheFile;
    if (job.storageRoot != juce::File())
    {
        cacheFile = stretchCachePath (job.storageRoot, job.songId, input.trackId, ratio, semitones, job.sampleRate);
        // The cached file is measured against the unstretched stem: the playing samples while they
        // are it, else the stem read again (which a miss needs anyway).
        int channels = 0;
        juce::int64 length = 0;
        std::function<bool (juce::int64)> soundsFromSample;
        // The 16-bit channels are measured in place. Otherwise the float stem is needed for its
        // length, and if none is found `length` stays 0 and the cache is not consulted. The
        // lambdas hold plain pointers into the stem, so they are good only while `original` and
        // `input` are.
        if (original.int16 != nullptr)
        {
            channels = (int) original.int16->size();
            length = original.int16->front().numSamples;
            soundsFromSample = [channels16 = original.int16] (juce::int64 from) { return int16SoundsFrom (*channels16, from); };
        }
        else if (const auto* floats = original.findFloats(); floats != nullptr)
        {
            channels = floats->getNumChannels();
            length = floats->getNumSamples();
            soundsFromSample = [floats] (juce::int64 from) { return soundsFrom (*floats, from); };
        }
        if (auto cached = length > 0 ? readCachedStretch (cacheFile, channels, length, ratio, semitones, job.sampleRate, input.originalUrl,
                                                          original.take, soundsFromSample, callbacks.log)
                                     : nullptr)
        {
            log ("[STRETCH-PERF] trk=" + id8 + " cache HIT (disco) | read=" + juce::String (juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - started))
                 + "ms");
            return cached;
        }
    }

    // Without a cache root nobody has looked for the float stem yet, so that happens here. A stem
    // already found for the cache check is used again.
    if (original.int16 == nullptr && (original.floats != nullptr ? original.floats : original.findFloats()) == nullptr)
    {
        failed = true;
        return nullptr;
    }
    return renderTrack (job, input, semitones, original, cacheFile, progress);
}

// Renders the stem at the job's ratio and the track's key, logs the render and writes the cache
// file when the job has a cache. Null when the render was stopped.
std::unique_ptr<juce::AudioBuffer<float>> OfflineStretchProcessor::renderTrack (const Job& job, const TrackInput& input, float semitones,
                                                                                 TrackOriginal& original, const juce::File& cacheFile,
                                                                                 const std::function<void (double)>& progress)
{
    const double ratio = job.ratio;
    const auto* original16 = original.int16;
    OfflineStretchSettings settings;
    settings.ratio = ratio;
    settings.semitones = semitones;
    settings.sampleRate = job.sampleRate;
    OfflineStretchReport report;
    const auto renderStart = juce::Time::getMillisecondCounterHiRes();
    // Lets a cancel of the processor thread reach the render, which asks between blocks.
    const auto shouldStop = [this] { return threadShouldExit(); };
    auto rendered = original16 != nullptr ? renderOfflineStretch (*original16, settings, shouldStop, progress, &report)
                                          : renderOfflineStretch (*original.floats, settings, shouldStop, progress, &report);
    if (! rendered.has_value())
        return nullptr;

    const double seconds = (juce::Time::getMillisecondCounterHiRes() - renderStart) / 1000.0;
    const auto inputSamples = original16 != nullptr ? (double) original16->front().numSamples * (double) original16->size()
                                                    : (double) original.floats->getNumSamples() * original.floats->getNumChannels();
    // Counts four bytes a sample even for a 16-bit stem, so the rates of both kinds compare. Two
    // channels of 10,000,000 samples are logged as 76 MB.
    const double megabytes = inputSamples * 4.0 / 1048576.0;
    const int trim = report.inputLatency + report.outputLatency;
    log ("[OFFLINE-STRETCH] trk=" + first (input.trackId, 8) + " r=" + juce::String (ratio, 4) + " st=" + juce::String (semitones, 2) + " iL="
         + juce::String (report.inputLatency) + " oL=" + juce::String (report.outputLatency) + " trim=" + (trim > 0 ? "Y" : "N")
         + " len=" + juce::String (rendered->getNumSamples()) + " | took=" + juce::String (seconds, 2) + "s ("
         + juce::String (seconds > 0.0 ? megabytes / seconds : 0.0, 1) + " MB/s, " + juce::String (juce::roundToInt (megabytes)) + "MB)");

    // Frees a rebuilt stem before the cache file is written, to keep the memory peak low.
    // `original.floats` may point into it and must not be read from here on; `original.take` is a
    // separate value and is still needed below.
    original.owned.reset(); // the original is not needed any more
    auto result = std::make_unique<juce::AudioBuffer<float>> (std::move (*rendered));
    // The record written with the file names the take, ratio and key that a later lookup checks.
    // An empty `cacheFile` although the job has a cache root means `stretchCachePath` gave no
    // path; the render is then returned uncached and only a line is logged.
    if (cacheFile != juce::File())
        writeStretchCacheFile (cacheFile, input.trackId, *result, job.sampleRate, callbacks.log, false,
                               { original.take, ratio, semitones });
    else if (job.storageRoot != juce::File())
        log (stretchCacheNotOwnLine (job.storageRoot, job.songId));
    return result;
}
} // namespace quorvelle
