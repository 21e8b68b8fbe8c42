#pragma once

#include "audio/loading/LoadClient.h"
#include "audio/loading/LoadWorkerThread.h"
#include "audio/loading/SongTrackList.h"
#include "audio/loading/WaveformPeaks.h"
#include "audio/loading/WatchedWork.h"

#include <functional>
#include <vector>

namespace quorvelle
{
// Computes a song's waveform peaks: one request per start; a new request stops a running one,
// and waits in one pending slot when that takes more than 2000 ms. The parked request starts as
// soon as the busy run has ended. The peaks of a run that was not stopped go to `onPeaks` on the
// message thread with the request's ticket; the owner decides whether the ticket is still wanted.
// Threads: `startFromCache` and `onPeaks` on the message thread; `run` on this thread, which reads
// the current request (written only while the thread is not running) and the lead silence hook.
// Owns: the current and the pending request.
class PeakGenerator : public LoadWorkerThread
{
public:
    using PeaksReady = std::function<void (const WaveformPeaks& peaks, int ticket)>;

    // `leadPadSeconds` is asked on this thread at each run: the silence put before every stem.
    PeakGenerator (LoadClient client, std::function<double()> leadPadSeconds, PeaksReady onPeaks);

    // Message thread.
    void startFromCache (const SongTrackList& tracks, std::vector<DownloadedSource> cachedBlocks, int numPeaks, int ticket);
    void run() override;

private:
    struct Request
    {
        SongTrackList tracks;
        std::vector<DownloadedSource> cachedBlocks;
        int numPeaks = 800, ticket = 0;
    };
    // The stem at `url`: from the request's fetched bytes when it has them, else through the one
    // reader policy.
    std::unique_ptr<juce::AudioFormatReader> openStem (const Request& request, const juce::String& url, const StopCheck& stop);
    // The peaks of the request's stems (none when no stem opens or the run is stopped). Runs as a
    // watched job: once `stop` answers true it returns touching nothing of this object's.
    WaveformPeaks computePeaks (const Request& request, const StopCheck& stop);
    void startPending();

    const LoadClient client;
    const std::function<double()> leadPadSeconds;
    const PeaksReady onPeaks;
    Request current, pending;
    bool hasPending = false;
    // The run's reads, watched: a read that stalls never holds a new request or the end for more
    // than about a second after the run is told to stop.
    WatchedWork reads { "read a song's peaks" };
};
} // namespace quorvelle
