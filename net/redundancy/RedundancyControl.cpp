// The control link: the primary listens on TCP 8771 and serves one standby at a time; the standby
// connects and keeps trying while it has no link. Frames are a big-endian length and JSON text.
#include "net/redundancy/RedundancyThreads.h"

#include "platform/wire/SocketIo.h"
#include "platform/Utf8Text.h"
#include "platform/VarNumber.h"

#include <cstring>

namespace quorvelle
{
using namespace redundancy;

namespace
{
constexpr int controlWriteBoundMs = 2000;
constexpr int connectAttemptMs = 100;
constexpr int connectWindowMs = 5000;
// Waited after a failed round of attempts and also after a link has ended.
constexpr int reconnectPauseMs = 1000;

juce::String songIdText (const RedundancyEngineSeam::State& state)
{
    // The search for the terminator is bounded by the array, so an id that fills it completely is
    // read without running past its end.
    return platform::textFromBytes (std::string_view (state.songId.data(), ::strnlen (state.songId.data(), state.songId.size())));
}
} // namespace

void RedundancyEngine::ControlThread::run()
{
    if (isPrimary)
        runPrimary();
    else
        runStandby();
}

// serveLink() returns only when the link ends, so a second standby is not accepted until the first
// is gone. If the port cannot be opened, the error is reported and the thread ends without another
// try.
void RedundancyEngine::ControlThread::runPrimary()
{
    juce::StreamingSocket listener;
    if (! listener.createListener (controlPort))
    {
        owner.reportError (juce::String (juce::CharPointer_UTF8 ("No se pudo abrir el puerto de control (")) + juce::String (controlPort)
                           + juce::String (juce::CharPointer_UTF8 ("). \xc2\xbf" "Otra app lo est\xc3\xa1 usando?")));
        return;
    }
    while (! shouldStop() && owner.enabled.load())
    {
        // Waiting for a connection blocks, so it is entered only once one is there; the 100 ms
        // poll lets a stop be noticed in between.
        if (pollReadable (listener.getRawSocketHandle(), 100) != 1)
            continue;
        std::unique_ptr<juce::StreamingSocket> accepted (listener.waitForNextConnection());
        if (accepted == nullptr)
            continue;
        // Taken before the move below. The owner holds the socket so that other threads can send
        // on it, while this thread reads through the plain pointer.
        auto* socket = accepted.get();
        {
            // Replacing the pointer destroys the previous socket, which must not happen while a
            // sender is using it.
            const juce::ScopedLock sl (owner.controlSendLock);
            owner.controlSocket = std::move (accepted);
        }
        // Bytes of an unfinished frame from the previous link would otherwise be taken as the
        // start of this one.
        receiveBuffer.clear();
        juce::Logger::writeToLog ("[Redundancy] Control: standby connected via TCP");
        // Sent here because serveLink() starts from the current song and reports only later
        // changes.
        sendSongSync();
        serveLink (*socket, true);
    }
    listener.close();
}

void RedundancyEngine::ControlThread::runStandby()
{
    // Set at the first failed round and not reset, so an absent primary does not fill the log with
    // a line for every retry.
    bool failureLogged = false;
    while (! shouldStop() && owner.enabled.load())
    {
        auto socket = connectToPrimary();
        if (socket == nullptr)
        {
            if (shouldStop())
                return;
            if (! failureLogged)
                juce::Logger::writeToLog ("[Redundancy] Control: failed to connect to primary TCP");
            failureLogged = true;
            if (! sleepFor (reconnectPauseMs))
                return;
            continue;
        }
        auto* link = socket.get();
        {
            const juce::ScopedLock sl (owner.controlSendLock);
            owner.controlSocket = std::move (socket);
        }
        receiveBuffer.clear();
        juce::Logger::writeToLog ("[Redundancy] Control: connected to primary TCP");
        serveLink (*link, false);
        // Also pauses after a lost link, so that a primary which accepts and then drops
        // connections is not called in a tight loop.
        if (! sleepFor (reconnectPauseMs))
            return;
    }
}

// Attempts of at most 100 ms each (a blocking connect could not be cut short by a stop) for up to
// five seconds; a refused attempt waits out its slice before the next.
std::unique_ptr<juce::StreamingSocket> RedundancyEngine::ControlThread::connectToPrimary()
{
    const auto ip = owner.copyPeerIp();
    // No peer address is known yet. runStandby() pauses and asks again, so an address that turns
    // up later is used.
    if (ip.isEmpty())
        return nullptr;
    const auto start = juce::Time::getMillisecondCounter();
    // The unsigned difference stays right when the counter wraps: from 4294967290 to 10 it gives
    // 16.
    while (! shouldStop() && (int) (juce::Time::getMillisecondCounter() - start) < connectWindowMs)
    {
        const auto attemptStart = juce::Time::getMillisecondCounter();
        auto socket = std::make_unique<juce::StreamingSocket>();
        if (socket->connect (ip, controlPort, connectAttemptMs))
            return socket;
        // An attempt refused after 3 ms waits another 97 ms, so the window holds at most about 50
        // attempts.
        const auto spent = (int) (juce::Time::getMillisecondCounter() - attemptStart);
        if (spent < connectAttemptMs && ! sleepFor (connectAttemptMs - spent))
            return nullptr;
    }
    return nullptr;
}

// Both roles read here, but only the primary watches for song changes. Returning ends the link,
// and the calling loop goes on to the next one.
void RedundancyEngine::ControlThread::serveLink (juce::StreamingSocket& socket, bool servingPrimary)
{
    auto lastSongId = songIdText (owner.readState());
    while (! shouldStop() && owner.enabled.load())
    {
        if (! socket.isConnected())
        {
            juce::Logger::writeToLog ("[Redundancy] Control: peer disconnected");
            return;
        }
        const auto ready = pollReadable (socket.getRawSocketHandle(), 100);
        // Anything but a timeout goes to readFrames(), so a poll error also ends the link, through
        // the failing read.
        if (ready != 0 && ! readFrames (socket))
        {
            juce::Logger::writeToLog ("[Redundancy] Control: peer disconnected");
            return;
        }
        if (servingPrimary)
        {
            const auto songId = songIdText (owner.readState());
            // Having no song is neither sent nor remembered: going from song A to none and back to
            // A sends nothing new.
            if (songId.isNotEmpty() && songId != lastSongId)
            {
                lastSongId = songId;
                sendSongSync();
            }
        }
    }
}

void RedundancyEngine::ControlThread::sendSongSync()
{
    // One state supplies the id, tempo and position together, so they are not mixed from separate
    // reads.
    const auto state = owner.readState();
    const auto songId = songIdText (state);
    if (songId.isEmpty())
        return;
    owner.sendControlFrame (songSyncMessage (owner.auth.load(), songId, state.bpm, state.positionSeconds, state.playing));
    juce::Logger::writeToLog ("[Redundancy] Control: sent SONG_SYNC for " + songId);
}

bool RedundancyEngine::ControlThread::readFrames (juce::StreamingSocket& socket)
{
    char chunk[4096];
    // With `false` the read returns what has arrived instead of waiting for the buffer to fill.
    const auto received = socket.isConnected() ? socket.read (chunk, (int) sizeof chunk, false) : -1;
    if (received <= 0)
        return false;
    receiveBuffer.append (chunk, (size_t) received);
    // TCP keeps no message borders: one read may bring two and a half frames. The two are handled
    // now, and the half stays in receiveBuffer until the rest arrives.
    for (;;)
    {
        std::string text;
        const auto result = receiveBuffer.next (text);
        if (result == FrameDecoder::Result::needMore)
            return true;
        // After a bad length there is no telling where the next frame begins, so the link is
        // closed instead of skipping ahead.
        if (result == FrameDecoder::Result::invalid)
        {
            juce::Logger::writeToLog (juce::String (juce::CharPointer_UTF8 ("[Redundancy] Control: frame inv\xc3\xa1lido ("))
                                      + juce::String ((juce::int64) receiveBuffer.invalidLength)
                                      + juce::String (juce::CharPointer_UTF8 (" bytes) \xe2\x80\x94 cerrando conexi\xc3\xb3n")));
            owner.closeControlLink();
            return false;
        }
        handleControlMessage (text);
    }
}

void RedundancyEngine::ControlThread::handleControlMessage (std::string_view text)
{
    const auto received = readControlMessage (text, owner.auth.load());
    // A missing key reads as an empty string.
    const auto field = [&] (const char* key) { return received.message.getProperty (key, juce::var()).toString(); };
    switch (received.kind)
    {
        case ControlMessage::Kind::ignored:
            return;
        case ControlMessage::Kind::badToken:
            juce::Logger::writeToLog (juce::String (juce::CharPointer_UTF8 ("[Redundancy] Control: mensaje con token inv\xc3\xa1lido \xe2\x80\x94 ignorado")));
            return;
        case ControlMessage::Kind::shutdown:
            juce::Logger::writeToLog ("[Redundancy] Control: peer sent graceful SHUTDOWN");
            owner.failover ("peer_shutdown");
            return;
        case ControlMessage::Kind::songSync:
        {
            juce::Logger::writeToLog ("[Redundancy] Control: received SONG_SYNC for " + field ("songId"));
            if (! owner.eventSink)
                return;
            const auto& m = received.message;
            owner.emit (makeObject ({ { "action", "REDUNDANCY_SONG_SYNC" },
                                      { "songId", field ("songId") },
                                      { "bpm", platform::numberOf (m.getProperty ("bpm", 0.0)) },
                                      { "position", platform::numberOf (m.getProperty ("position", 0.0)) },
                                      { "isPlaying", (bool) m.getProperty ("isPlaying", false) } }));
            return;
        }
        case ControlMessage::Kind::manifest:
            if (owner.eventSink)
                owner.emit (makeObject ({ { "action", "REDUNDANCY_MANIFEST_RECEIVED" }, { "manifest", field ("manifest") } }));
            return;
        case ControlMessage::Kind::songNack:
            if (owner.eventSink)
                owner.emit (makeObject ({ { "action", "REDUNDANCY_SONG_NACK_RECEIVED" }, { "songId", field ("songId") }, { "title", field ("title") } }));
            return;
    }
}

//==============================================================================
bool RedundancyEngine::sendControlFrame (const juce::String& json)
{
    // Held for the whole write, so frames sent from different threads cannot mix on the wire.
    const juce::ScopedLock sl (controlSendLock);
    if (controlSocket == nullptr || ! controlSocket->isConnected())
        return false;
    // A peer that stops reading must not hold the writer (the message thread, at disable) for long.
    if (platform::wire::writeAll (*controlSocket, encodeFrame (json), nullptr, controlWriteBoundMs))
        return true;
    // Part of the frame may already be out, and the peer would read anything sent next as its
    // remainder. Once closed, serveLink() sees the dead link and returns.
    controlSocket->close();
    return false;
}

void RedundancyEngine::closeControlLink()
{
    const juce::ScopedLock sl (controlSendLock);
    // Closed but not destroyed: serveLink() may still be using the socket through its reference.
    if (controlSocket != nullptr)
        controlSocket->close();
}
} // namespace quorvelle
