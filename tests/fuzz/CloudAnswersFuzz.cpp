// The cloud back end's answers as the upload and download workers read them: a server on
// 127.0.0.1 stands for the back end and for the storage a signed URL points at, and answers the
// worker's requests in turn with the input's answers, each the raw bytes of an HTTP answer (status
// line, headers, body: JSON, a cut body, a redirect, anything). The first byte picks the worker
// (bit 0: download) and the kind of file (bit 1: image); the answers follow, separated by
// "@ANSWER@"; a request past the last answer (or met by an empty one) finds its connection closed.
// "@PORT@" stands for the server's port, so that an answer can point back at it. The job runs
// until the worker reports its end; the worker then stops, and nothing of it runs on.

#include "FuzzSupport.h"

#include "net/cloud/CloudRequests.h"
#include "net/cloud/DownloadWorker.h"
#include "net/cloud/UploadQueue.h"
#include "net/cloud/UploadWorker.h"
#include "platform/EventSink.h"
#include "platform/Utf8Text.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
// Answers one connection at a time with the next of the answers it was given.
class BackEnd
{
public:
    BackEnd()
    {
        listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind (listener, reinterpret_cast<const sockaddr*> (&address), sizeof address) != 0 || ::listen (listener, 16) != 0
            || ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            std::abort();
        port = ntohs (address.sin_port);
        thread = std::thread ([this] { run(); });
    }

    ~BackEnd()
    {
        stopping = true;
        thread.join();
        ::close (listener);
    }

    void setAnswers (std::vector<std::string> next)
    {
        const std::lock_guard<std::mutex> guard (lock);
        answers = std::move (next);
        nextAnswer = 0;
    }

    int port = 0;

private:
    void run()
    {
        while (! stopping)
        {
            pollfd p { listener, POLLIN, 0 };
            if (::poll (&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                serve (fd);
        }
    }

    // Reads the request head and as much body as it announces, within bounds.
    static bool readRequest (int fd)
    {
        std::string request;
        char chunk[8192];
        size_t bodyStart = std::string::npos, bodyLength = 0;
        const auto deadline = juce::Time::getMillisecondCounter() + 2000;
        while (juce::Time::getMillisecondCounter() < deadline && request.size() < (1u << 20))
        {
            if (bodyStart != std::string::npos && request.size() >= bodyStart + bodyLength)
                return true;
            pollfd p { fd, POLLIN, 0 };
            if (::poll (&p, 1, 20) <= 0)
                continue;
            const auto n = ::recv (fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            request.append (chunk, (size_t) n);
            if (bodyStart == std::string::npos && request.find ("\r\n\r\n") != std::string::npos)
            {
                bodyStart = request.find ("\r\n\r\n") + 4;
                const auto head = quorvelle::platform::textFromBytes (std::string_view (request).substr (0, bodyStart)).toLowerCase();
                const auto at = head.indexOf ("\ncontent-length:");
                if (at >= 0)
                    bodyLength = (size_t) std::max (0, head.substring (at + 16).trimStart().getIntValue());
                if (head.contains ("\nexpect: 100-continue"))
                    return true; // the answer goes out before the body
            }
        }
        return false;
    }

    void serve (int fd)
    {
        std::string answer;
        if (readRequest (fd))
        {
            const std::lock_guard<std::mutex> guard (lock);
            if (nextAnswer < answers.size())
                answer = answers[nextAnswer++];
        }
        for (size_t sent = 0; sent < answer.size();)
        {
            const auto n = ::send (fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += (size_t) n;
        }
        // The client sees the end of the answer, then the connection goes.
        ::shutdown (fd, SHUT_WR);
        char chunk[8192];
        const auto deadline = juce::Time::getMillisecondCounter() + 500;
        while (juce::Time::getMillisecondCounter() < deadline)
        {
            pollfd p { fd, POLLIN, 0 };
            if (::poll (&p, 1, 20) > 0 && ::recv (fd, chunk, sizeof chunk, 0) <= 0)
                break;
        }
        ::close (fd);
    }

    int listener = -1;
    std::atomic<bool> stopping { false };
    std::mutex lock;
    std::vector<std::string> answers;
    size_t nextAnswer = 0;
    std::thread thread;
};

std::vector<std::string> splitAnswers (std::string_view text, const std::string& port)
{
    std::vector<std::string> answers;
    constexpr std::string_view separator = "@ANSWER@";
    for (size_t at = 0;;)
    {
        const auto end = text.find (separator, at);
        answers.push_back (quorvelle::fuzz::replaceAll (std::string (text.substr (at, end - at)), "@PORT@", port));
        if (end == std::string_view::npos)
            return answers;
        at = end + separator.size();
    }
}

constexpr juce::int64 fixedNow = 1'765'400'000'000;
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    static BackEnd backEnd;
    static const auto folder = quorvelle::fuzz::scratchFolder ("cloud-answers-fuzz");
    if (size == 0)
        return 0;

    const bool download = (data[0] & 1) != 0, image = (data[0] & 2) != 0;
    backEnd.setAnswers (splitAnswers (std::string_view (reinterpret_cast<const char*> (data + 1), size - 1), std::to_string (backEnd.port)));
    folder.deleteRecursively();
    const auto root = folder.getChildFile ("Quorvelle");
    const auto stem = folder.getChildFile ("stem.wav");
    if (! root.createDirectory() || ! stem.replaceWithText ("RIFF....WAVEfmt stem bytes"))
        std::abort();

    bool ended = false;
    const quorvelle::EventSink sink = [&ended] (const juce::String&, const juce::var& event)
    {
        const auto action = event.getProperty ("action", {}).toString();
        ended = ended || action == "UPLOAD_COMPLETE" || action == "DOWNLOAD_COMPLETE";
    };
    const auto baseUrl = "http://127.0.0.1:" + juce::String (backEnd.port);
    {
        quorvelle::UploadQueue queue (root.getChildFile ("upload-queue.json"), [] { return fixedNow; });
        std::unique_ptr<quorvelle::cloud::CloudWorker> worker;
        if (download)
        {
            auto downloader = std::make_unique<quorvelle::DownloadWorker> ([root] { return root; }, [] { return fixedNow; });
            const auto job = quorvelle::cloud::downloadJobFromRequest (quorvelle::makeObject ({ { "jobId", "d1" }, { "audioFileId", "f-1" },
                                                                                                { "kind", image ? "image" : "audio" },
                                                                                                { "refKind", image ? "song_cover" : "stem" },
                                                                                                { "songId", "s1" }, { "trackId", "t1" },
                                                                                                { "expectedBytes", 26 } }));
            if (quorvelle::cloud::downloadRequestRefusal (job).isNotEmpty())
                std::abort();
            downloader->enqueue (job);
            worker = std::move (downloader);
        }
        else
        {
            auto job = quorvelle::cloud::uploadJobFromRequest (quorvelle::makeObject ({ { "contentHash", juce::String::repeatedString ("ab", 32) },
                                                                                        { "localPath", stem.getFullPathName() },
                                                                                        { "sizeBytes", 26 }, { "sampleRate", 48000 },
                                                                                        { "channels", 2 }, { "bitDepth", 24 }, { "duration", 0.5 },
                                                                                        { "workspaceId", "w1" },
                                                                                        { "kind", image ? "image" : "audio" },
                                                                                        { "refKind", image ? "song_cover" : "stem" },
                                                                                        { "mimeType", image ? "image/png" : "" },
                                                                                        { "songId", "s1" }, { "trackId", "t1" } }));
            job.jobId = "u1";
            if (quorvelle::cloud::uploadRequestRefusal (job).isNotEmpty())
                std::abort();
            queue.enqueue (job);
            worker = std::make_unique<quorvelle::UploadWorker> (&queue, [] { return fixedNow; });
        }
        worker->eventSink = sink;
        worker->setConfig (baseUrl, "anon-key", "user-token");

        const auto deadline = juce::Time::getMillisecondCounter() + 9000;
        while (! ended && juce::Time::getMillisecondCounter() < deadline)
            quorvelle::fuzz::pumpMessages();
        if (! ended)
            std::abort(); // the worker never reported the job's end
    }
    quorvelle::fuzz::pumpMessages();
    return 0;
}
