// The sign-in listener and the cloud rows: the cloud's configuration, the upload queue, the
// downloads and the local file checks. None is gated; all run inline on the message thread.
#include "bridge/rows/ServiceRows.h"

#include "net/cloud/CloudSync.h"
#include "platform/EventSink.h"
#include "platform/RegularFile.h"
#include "platform/ThreadLaunch.h"
#include "typedbridge/TypedBridge.h"

namespace quorvelle
{
namespace
{
// The local file a CHECK_LOCAL_FILES item names: a "file://" URL, or an absolute path.
juce::File localFileOf (const juce::String& path)
{
    if (path.startsWith ("file://"))
        return juce::URL (path).getLocalFile();
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

// CHECK_LOCAL_FILES: whether each item's file exists, and its size, as JSON and typed. The files
// are looked at on a thread of their own, so that a medium that takes its time (a disk spinning up,
// a share that hangs) never holds the message thread; the answer is sent from there once they have
// all answered.
void addLocalFilesRow (DispatchTable& table, TypedBridge* typedBridge, const std::function<void (const juce::var&)>& sendDirect,
                       const std::function<void (std::function<void()>)>& post)
{
    table.add ("CHECK_LOCAL_FILES", DispatchMode::inlineCall, [typedBridge, sendDirect, post] (const juce::var& message)
    {
        const auto id = message.getProperty ("id", {}).toString();
        std::vector<std::pair<juce::String, juce::String>> asked; // track id, path
        if (const auto requested = message.getProperty ("items", {}); requested.isArray())
            for (const auto& item : *requested.getArray())
                asked.emplace_back (item.getProperty ("trackId", {}).toString(), item.getProperty ("path", {}).toString());

        const auto look = [typedBridge, sendDirect, post, id, asked]
        {
            juce::Array<juce::var> items;
            std::vector<TypedBridge::LocalFileStatus> typed;
            for (const auto& [trackId, path] : asked)
            {
                const auto look = platform::lookAtFile (path.isEmpty() ? juce::File() : localFileOf (path));
                const bool exists = look.found;
                const juce::int64 size = exists ? look.size : 0;
                items.add (makeObject ({ { "trackId", trackId }, { "exists", exists }, { "sizeBytes", size } }));
                typed.push_back ({ trackId.toStdString(), exists, size });
            }
            post ([typedBridge, sendDirect, id, items, typed]
            {
                sendDirect (makeObject ({ { "action", "LOCAL_FILES_STATUS" }, { "id", id }, { "items", items } }));
                typedBridge->sendLocalFilesStatus (id.toStdString(), typed);
            });
        };
        // No thread to be had (a thread limit): the looks are made here, as they always were.
        if (! platform::launchThread (look))
            look();
    });
}
} // namespace

void addCloudRows (DispatchTable& table, const CloudRowServices& services)
{
    auto* const oauthServer = &services.oauth;
    auto* const uploadQueue = &services.uploads;
    auto* const uploadWorker = &services.uploader;
    auto* const downloadWorker = &services.downloader;
    auto* const typedBridge = &services.typed;
    const auto sendDirect = services.sendDirect;
    const auto emit = services.emit;

    table.add ("START_OAUTH_LISTENER", DispatchMode::inlineCall, [oauthServer, emit, callback = services.oauthCallback] (const juce::var& message)
    {
        const auto id = message.getProperty ("id", {}).toString();
        const bool started = oauthServer->start (callback);

        auto answer = makeObject ({ { "action", "OAUTH_LISTENER_STARTED" }, { "id", id } });
        if (started)
            answer.getDynamicObject()->setProperty ("redirectUri", oauthServer->getRedirectUri());
        else
            answer.getDynamicObject()->setProperty ("error", "No se pudo abrir un puerto local para el login.");
        emit (answer);

        juce::Logger::writeToLog (started ? "[OAuth] listener started -> " + oauthServer->getRedirectUri() : juce::String ("[OAuth] FAILED to bind loopback listener"));
    });

    table.add ("SET_CLOUD_CONFIG", DispatchMode::inlineCall, [uploadWorker, downloadWorker] (const juce::var& message)
    {
        // "workspaceId" is read and plays no part: each upload carries its job's own.
        const auto text = [&message] (const char* key) { return message.getProperty (key, {}).toString(); };
        uploadWorker->setConfig (text ("supabaseUrl"), text ("anonKey"), text ("authToken"));
        downloadWorker->setConfig (text ("supabaseUrl"), text ("anonKey"), text ("authToken"));
    });

    table.add ("GET_UPLOAD_QUEUE", DispatchMode::inlineCall, [uploadQueue, typedBridge, sendDirect] (const juce::var& message)
    {
        const auto id = message.getProperty ("id", {}).toString();
        juce::Array<juce::var> jobs;
        for (const auto& job : uploadQueue->snapshot())
            jobs.add (job.toVar());
        const juce::var jobsVar (jobs);
        sendDirect (makeObject ({ { "action", "UPLOAD_QUEUE_SNAPSHOT" }, { "id", id }, { "jobs", jobsVar }, { "count", jobs.size() } }));
        typedBridge->sendUploadQueueSnapshot (id.toStdString(), juce::JSON::toString (jobsVar).toStdString(), jobs.size());
    });

    table.add ("ENQUEUE_UPLOAD", DispatchMode::inlineCall, [uploadQueue, uploadWorker] (const juce::var& message)
    {
        auto job = cloud::uploadJobFromRequest (message);
        if (const auto refusal = cloud::uploadRequestRefusal (job); refusal.isNotEmpty())
        {
            juce::Logger::writeToLog (refusal);
            return;
        }
        uploadQueue->enqueue (std::move (job));
        uploadWorker->wake();
    });

    table.add ("ENQUEUE_DOWNLOAD", DispatchMode::inlineCall, [downloadWorker] (const juce::var& message)
    {
        auto job = cloud::downloadJobFromRequest (message);
        if (const auto refusal = cloud::downloadRequestRefusal (job); refusal.isNotEmpty())
        {
            juce::Logger::writeToLog (refusal);
            return;
        }
        downloadWorker->enqueue (std::move (job));
    });

    addLocalFilesRow (table, typedBridge, sendDirect, services.post);
}
} // namespace quorvelle
