// Discovery, heartbeat and position sync: the link's three datagram flows.
#include "net/redundancy/RedundancyThreads.h"
#include "platform/Utf8Text.h"

#include <cerrno>
#include <cmath>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvelle
{
using namespace redundancy;

namespace
{
// Longest single wait, and so the longest time a stop request can go unnoticed inside the wait
// loops below.
constexpr int sliceMs = 100;

// The prefix must be UTF-8 and end with an open parenthesis, which the text added after the port
// number closes.
juce::String portError (const char* prefixUtf8, int port)
{
    return platform::textFromCString (prefixUtf8) + juce::String (port)
           + juce::String (juce::CharPointer_UTF8 ("). \xc2\xbf" "Otra app lo est\xc3\xa1 usando?"));
}

uint32_t elapsedSince (uint32_t startMs)
{
    // Unsigned subtraction stays right when the millisecond counter wraps: from 0xFFFFFFF0 to 0x10
    // gives 32.
    return juce::Time::getMillisecondCounter() - startMs;
}
} // namespace

// Time is measured from one fixed start, so an early wake-up by notify only leads to another check
// and does not shorten the sleep. A 250 ms sleep waits 100, 100 and then 50 ms.
bool RedundancyEngine::PeerThread::sleepFor (int milliseconds)
{
    const auto start = juce::Time::getMillisecondCounter();
    for (;;)
    {
        if (shouldStop())
            return false;
        const auto waited = (int) elapsedSince (start);
        if (waited >= milliseconds)
            return true;
        wait (std::min (sliceMs, milliseconds - waited));
    }
}

// The stop check comes before the deadline check, so a stop wins even when the time is up. A
// socket that keeps failing ends in 0 at the deadline, the same answer as silence.
int RedundancyEngine::PeerThread::waitReadable (juce::DatagramSocket& socket, int milliseconds)
{
    const auto start = juce::Time::getMillisecondCounter();
    for (;;)
    {
        if (shouldStop())
            return -1;
        const auto waited = (int) elapsedSince (start);
        if (waited >= milliseconds)
            return 0;
        const auto ready = socket.waitUntilReady (true, std::min (sliceMs, milliseconds - waited));
        if (ready == 1)
            return 1;
        if (ready < 0 && ! sleepFor (std::min (sliceMs, milliseconds - waited)))
            return -1; // an unusable socket: wait out the slice rather than spin
    }
}

// While unpaired the result is solo, for which the heartbeat and position loops neither send nor
// receive but just sleep until the next cycle.
int RedundancyEngine::PeerThread::cycleRole() const
{
    if (shouldStop() || ! owner.enabled.load())
        return -1;
    return owner.peerConnected.load() ? owner.role.load() : (int) solo;
}

bool RedundancyEngine::PeerThread::openStandbyReceiver (juce::DatagramSocket& receiver, int port, const char* errorPrefixUtf8, bool& bound)
{
    // The role is read once, when the thread starts. A primary gets true with `bound` false and
    // never opens the port, so callers must test `bound` before they read.
    bound = owner.role.load() == standby;
    if (! bound || receiver.bindToPort (port))
        return true;
    owner.reportError (portError (errorPrefixUtf8, port));
    return false;
}

//==============================================================================
void RedundancyEngine::DiscoveryThread::run()
{
    // The sender needs the broadcast option, without which the system refuses to send to the
    // broadcast address.
    juce::DatagramSocket sender (true), receiver;
    if (! receiver.bindToPort (discoveryPort))
    {
        // Discovery ends here while the engine stays enabled, so another attempt takes disable
        // followed by enable.
        owner.reportError (portError ("No se pudo abrir el puerto de descubrimiento (", discoveryPort));
        return;
    }
    const auto send = [&]
    {
        // Built anew for each send, so the datagram carries the role held at that moment.
        const auto packet = encodeDiscovery (owner.instanceId, owner.role.load(), owner.auth.load());
        sender.write ("255.255.255.255", discoveryPort, packet.data(), (int) packet.size());
    };

    // At most one datagram per second, however many arrive (the own broadcast comes back too);
    // every datagram received until the cycle's deadline is looked at at once.
    bool sentSincePairing = true;
    // The zero is never measured against: sendNow forces the first send, and that sets the real
    // start.
    uint32_t cycleStart = 0;
    bool sendNow = true;
    uint8_t buffer[datagramReadSize];
    while (! shouldStop())
    {
        if (! owner.enabled.load())
            return;
        if (owner.peerConnected.load())
        {
            if (! sentSincePairing)
            {
                // The peer may not have heard us yet: one datagram with the new role before idling.
                send();
                sentSincePairing = true;
            }
            // The result can be ignored, since the loop condition checks for a stop again.
            sleepFor (2000);
            // What arrived while paired is stale: a datagram of the old peer, read after a failover,
            // would pair this side with an instance that has left.
            juce::String ignoredIp;
            int ignoredPort = 0;
            while (receiver.waitUntilReady (true, 0) == 1 && receiver.read (buffer, (int) sizeof buffer, false, ignoredIp, ignoredPort) > 0) {}
            // Once the pairing ends, the next pass announces at once instead of waiting out the
            // old cycle.
            sendNow = true;
            continue;
        }
        if (sendNow || elapsedSince (cycleStart) >= 1000)
        {
            send();
            cycleStart = juce::Time::getMillisecondCounter();
            sendNow = false;
        }
        // What remains of the current second. If a datagram is dropped 300 ms into the cycle, the
        // loop comes back and listens for another 700 ms without sending again.
        const auto left = 1000 - (int) elapsedSince (cycleStart);
        if (left <= 0 || waitReadable (receiver, left) != 1)
            continue;
        juce::String senderIp;
        int senderPort = 0;
        const auto size = receiver.read (buffer, (int) sizeof buffer, false, senderIp, senderPort);
        if (size <= 0)
            continue;
        // A datagram that does not decode with this side's auth value is ignored and listening
        // goes on.
        const auto info = decodeDiscovery (buffer, (size_t) size, owner.auth.load());
        if (! info)
            continue;
        const auto foundId = platform::textFromBytes (info->peerId);
        if (foundId == owner.instanceId)
            continue;
        // Runs the whole pairing on this thread, including the wait for the previous pairing's
        // threads.
        owner.onPeerFound (senderIp, foundId, info->role);
        // Read again because a thread of the new pairing may already have failed over.
        if (owner.peerConnected.load())
            sentSincePairing = false;
    }
}

//==============================================================================
void RedundancyEngine::HeartbeatThread::run()
{
    juce::DatagramSocket sender, receiver;
    bool bound = false;
    if (! openStandbyReceiver (receiver, heartbeatPort, "No se pudo abrir el puerto de latidos (", bound))
        return;
    // Starts from zero with each pairing, as each one gets a new thread.
    uint32_t sequence = 0;
    uint8_t buffer[datagramReadSize];
    for (int currentRole; (currentRole = cycleRole()) >= 0;)
    {
        if (currentRole == primary)
        {
            const auto packet = encodeHeartbeat (owner.auth.load(), sequence++, juce::Time::getMillisecondCounter());
            // The address is copied for each beat. With the sleep at the end of the loop this
            // makes at most about ten beats a second.
            sender.write (owner.copyPeerIp(), heartbeatPort, packet.data(), (int) packet.size());
        }
        else if (currentRole == standby)
        {
            // Without a bound receiver the thread just lets the same 500 ms pass, and the result
            // is mapped to waitReadable's codes: 0 for silence, -1 for a stop.
            const auto ready = bound ? waitReadable (receiver, 500) : (sleepFor (500) ? 0 : -1);
            if (ready < 0)
                return;
            if (ready == 1)
            {
                juce::String ip;
                int port = 0;
                const auto size = receiver.read (buffer, (int) sizeof buffer, false, ip, port);
                if (size > 0 && isValidHeartbeat (buffer, (size_t) size, owner.auth.load()))
                {
                    const auto now = juce::Time::getMillisecondCounter();
                    const auto last = owner.lastBeatMs.load();
                    // The gap between two beats, not a round trip: a beat at 5103 after one at
                    // 5000 gives 103. onPeerFound presets lastBeatMs, so the first gap counts from
                    // the pairing; a stored 0 stands for no beat yet and yields 100.
                    const auto interval = last == 0 ? 100 : (int) (int32_t) (now - last);
                    owner.latencyMs = std::max (1, interval);
                    owner.lastBeatMs = now;
                    owner.missedBeats = 0;
                }
            }
            else
            {
                countMissedBeat();
            }
        }
        sleepFor (100);
    }
}

void RedundancyEngine::HeartbeatThread::countMissedBeat()
{
    // Each miss costs a 500 ms wait and a 100 ms sleep, so the sixth in a row comes after about
    // 3.5 seconds of silence (5 x 600 + 500). Any valid beat before that sets the count back to
    // zero.
    if (++owner.missedBeats < 6)
        return;
    const auto ip = owner.copyPeerIp();
    const bool alive = ip.isNotEmpty() && probeTcp (ip, controlPort, 800, [this] { return shouldStop(); });
    // probeTcp also returns false when it is interrupted by a stop. Without this check, a disable
    // during the probe would be taken for a dead peer and cause a failover.
    if (shouldStop())
        return;
    if (alive)
    {
        juce::Logger::writeToLog (juce::String (juce::CharPointer_UTF8 ("[Redundancy] Latidos UDP perdidos pero TCP vivo \xe2\x80\x94 NO failover (jitter de red).")));
        // Six more misses are needed before the peer is probed again.
        owner.missedBeats = 0;
        return;
    }
    // The literal is split after the escape because the next letter, d, is a hex digit and would
    // be read as part of it.
    juce::Logger::writeToLog (juce::String (juce::CharPointer_UTF8 ("[Redundancy] Heartbeat timeout CONFIRMADO (TCP ca\xc3\xad" "do). Failover.")));
    // Runs on this very thread and raises the epoch, so the sleep that follows in run returns at
    // once and the loop ends.
    owner.failover ("heartbeat_lost");
}

//==============================================================================
void RedundancyEngine::PositionSyncThread::run()
{
    juce::DatagramSocket sender, receiver;
    bool bound = false;
    if (! openStandbyReceiver (receiver, positionPort, "No se pudo abrir el puerto de sincronizaci\xc3\xb3n (", bound))
        return;
    uint32_t sequence = 0;
    uint8_t buffer[datagramReadSize];
    for (int currentRole; (currentRole = cycleRole()) >= 0;)
    {
        if (currentRole == primary)
        {
            // Read on this thread, not the message thread; the seam allows that for readState
            // alone.
            const auto state = owner.readState();
            const auto packet = encodePosition (owner.auth.load(), sequence++, state.positionSeconds, state.bpm, state.playing);
            sender.write (owner.copyPeerIp(), positionPort, packet.data(), (int) packet.size());
        }
        else if (currentRole == standby && bound)
        {
            const auto ready = waitReadable (receiver, 100);
            if (ready < 0)
                return;
            // The newest position that has arrived. The primary sends at the pace this loop reads,
            // so datagrams queued behind a late cycle would otherwise stay queued: the standby
            // would follow, and seek to, positions that old.
            std::optional<PositionInfo> packet;
            // The first pass uses the result of the timed wait, later ones poll with no timeout
            // until the queue is empty. A datagram that does not decode leaves the last good
            // position in place.
            for (bool readable = ready == 1; readable; readable = receiver.waitUntilReady (true, 0) == 1)
            {
                juce::String ip;
                int port = 0;
                const auto size = receiver.read (buffer, (int) sizeof buffer, false, ip, port);
                if (size <= 0)
                    break;
                if (auto decoded = decodePosition (buffer, (size_t) size, owner.auth.load()))
                    packet = decoded;
            }
            if (packet)
            {
                const auto local = owner.readState();
                const auto remote = packet->positionSeconds;
                // Drift of up to 50 ms is tolerated, so that the standby does not seek all the
                // time: 12.00 against 12.03 is left alone, 12.00 against 12.08 seeks. The raw seam
                // pointer is valid in the closure because post skips it once the engine is
                // destroyed.
                if (std::abs (local.positionSeconds - remote) > 0.05)
                    owner.post ([seam = owner.seam.get(), remote] { seam->seek (remote); });
                // Acts only when the two sides differ. Starting goes through followPlay rather
                // than the seam's play, so that the standby is muted again after the start.
                if (packet->playing && ! local.playing)
                    owner.post ([engine = &owner] { engine->followPlay(); });
                else if (! packet->playing && local.playing)
                    owner.post ([seam = owner.seam.get()] { seam->pause(); });
            }
        }
        sleepFor (20);
    }
}

//==============================================================================
bool redundancy::probeTcp (const juce::String& ip, int port, int timeoutMs, const std::function<bool()>& shouldStop)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    // Accepts numeric IPv4 text only; an empty string or a host name counts as not reachable.
    if (inet_pton (AF_INET, ip.toRawUTF8(), &address.sin_addr) != 1)
        return false;
    // Non-blocking, because a blocking connect could outlast the timeout and could not be stopped.
    const int handle = socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (handle < 0)
        return false;
    bool connected = connect (handle, reinterpret_cast<sockaddr*> (&address), sizeof address) == 0;
    // The usual case: the connection is still being set up. Any other error is final and skips the
    // wait.
    if (! connected && errno == EINPROGRESS)
    {
        const auto start = juce::Time::getMillisecondCounter();
        for (;;)
        {
            const auto waited = (int) elapsedSince (start);
            if (waited >= timeoutMs || shouldStop())
                break;
            pollfd entry { handle, POLLOUT, 0 };
            // A timeout or an interrupted poll goes round again, where the deadline and the stop
            // request are checked.
            if (poll (&entry, 1, std::min (sliceMs, timeoutMs - waited)) > 0)
            {
                int error = 0;
                socklen_t length = sizeof error;
                // The socket turns writable when the attempt has ended, whether it worked or not.
                // The pending error tells which: 0 means connected, while a refused connection
                // leaves its error code here.
                connected = getsockopt (handle, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
                break;
            }
        }
    }
    ::close (handle);
    return connected;
}

int redundancy::pollReadable (int handle, int milliseconds)
{
    // Needed because poll ignores negative handles and would report a closed socket as a quiet
    // one.
    if (handle < 0)
        return -1;
    pollfd entry { handle, POLLIN, 0 };
    // A longer request is cut to one slice: asking for 500 ms returns 0 after about 100, so
    // callers must loop for longer waits.
    const auto result = poll (&entry, 1, std::min (milliseconds, sliceMs));
    // A signal that interrupts the wait counts as no input, not as a broken link.
    if (result < 0)
        return errno == EINTR ? 0 : -1;
    return result > 0 ? 1 : 0;
}
} // namespace quorvelle
