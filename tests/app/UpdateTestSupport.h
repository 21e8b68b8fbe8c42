// Test side of the update flow: a zip writer that keeps Unix modes, a loopback HTTP file server,
// a release feed folder (manifest and package) built from them, and work run as an ordinary user.
#pragma once

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <string>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvelle::test
{
// One entry to write. The CRC comes from the real data even when declaredSize says otherwise, so
// an entry can declare a false size while its checksum stays right.
struct ZipItem
{
    juce::String name;     // "/"-separated; a trailing "/" makes a folder
    juce::MemoryBlock data;
    int mode = 0644;
    bool deflated = false;        // else stored
    juce::int64 declaredSize = -1; // the uncompressed size the entry declares; -1: its data's
    // Must be lower than this item's own index, because the offset and stored size are looked up
    // in the lists built so far. Such an item gets a directory entry but no local header, and its
    // own data and deflated are ignored.
    int dataOf = -1;              // the index of an earlier item whose data this entry names as its own
};

// Writes a zip whose entries carry their Unix modes, as `zip` does.
inline bool writeZip (const juce::File& target, const std::vector<ZipItem>& items)
{
    // The CRC-32 lookup table, built on the first call and shared by later ones.
    static const auto table = []
    {
        std::array<uint32_t, 256> t {};
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t c = i;
            // One step per bit of the index. For i = 128, seven shifts bring c down to 1, and the
            // eighth gives t[128] = 0xedb88320.
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    const auto crc32 = [] (const juce::MemoryBlock& block)
    {
        // Starts from all ones and is inverted at the end, so an empty block, as a folder has,
        // gives 0.
        uint32_t c = 0xffffffffu;
        for (size_t i = 0; i < block.getSize(); ++i)
            c = table[(c ^ static_cast<const uint8_t*> (block.getData())[i]) & 0xff] ^ (c >> 8);
        return c ^ 0xffffffffu;
    };

    // A FileOutputStream on an existing file appends to it, which would leave the old archive in
    // front and shift each offset taken below.
    target.deleteFile();
    juce::FileOutputStream out (target);
    if (! out.openedOk())
        return false;
    juce::MemoryOutputStream directory;
    // One element per item, aliases included, so that an item's index also finds its offset and
    // stored size.
    std::vector<uint32_t> offsets, storedSizes;
    for (const auto& item : items)
    {
        const auto& data = item.dataOf >= 0 ? items[(size_t) item.dataOf].data : item.data;
        const auto crc = crc32 (data);
        const auto size = (uint32_t) (item.declaredSize >= 0 ? item.declaredSize : (juce::int64) data.getSize());
        const auto nameLength = (uint16_t) item.name.getNumBytesAsUTF8();
        const bool folder = item.name.endsWithChar ('/');
        // The high half is the Unix mode with its file type, the low half the DOS folder flag. A
        // file of 0644 gives 0x81A40000, a folder of 0755 gives 0x41ED0010. A mode that carries
        // the symlink type (0120000) stays a link, as that already contains the regular-file bit.
        const uint32_t external = ((uint32_t) ((folder ? 040000 : 0100000) | item.mode) << 16) | (folder ? 0x10u : 0u);

        if (item.dataOf >= 0)
        {
            offsets.push_back (offsets[(size_t) item.dataOf]);
            storedSizes.push_back (storedSizes[(size_t) item.dataOf]);
        }
        else
        {
            juce::MemoryBlock stored;
            if (item.deflated)
            {
                // The memory stream grows its block ahead of need and trims it on flush or
                // destruction, so both streams must be gone before the size of stored is read.
                juce::MemoryOutputStream packed (stored, false);
                // Zip entries hold bare deflate data, without a zlib or gzip wrapper.
                juce::GZIPCompressorOutputStream deflater (packed, 9, juce::GZIPCompressorOutputStream::windowBitsRaw);
                deflater.write (item.data.getData(), item.data.getSize());
                deflater.flush();
            }
            else
            {
                stored = item.data;
            }
            // Taken before the header is written, since the directory must point at the local
            // header and not at the data.
            offsets.push_back ((uint32_t) out.getPosition());
            storedSizes.push_back ((uint32_t) stored.getSize());
            out.writeInt (0x04034b50);
            out.writeShort (20);
            out.writeShort (0);
            out.writeShort (item.deflated ? 8 : 0);
            out.writeInt (0); // time and date
            out.writeInt ((int) crc);
            out.writeInt ((int) stored.getSize());
            out.writeInt ((int) size);
            out.writeShort ((short) nameLength);
            out.writeShort (0);
            out.write (item.name.toRawUTF8(), nameLength);
            out.write (stored.getData(), stored.getSize());
        }
        const auto offset = offsets.back();
        // The method has to match the bytes the entry points at, so an alias takes it from the
        // item it refers to.
        const bool deflated = item.dataOf >= 0 ? items[(size_t) item.dataOf].deflated : item.deflated;

        directory.writeInt (0x02014b50);
        // The 3 in the high byte tells readers to take the high half of the external attributes as
        // a Unix mode.
        directory.writeShort ((short) (3 << 8 | 30)); // made by Unix
        directory.writeShort (20);
        directory.writeShort (0);
        directory.writeShort (deflated ? 8 : 0);
        directory.writeInt (0);
        directory.writeInt ((int) crc);
        directory.writeInt ((int) storedSizes.back());
        directory.writeInt ((int) size);
        directory.writeShort ((short) nameLength);
        directory.writeShort (0);
        directory.writeShort (0);
        directory.writeShort (0);
        directory.writeShort (0);
        directory.writeInt ((int) external);
        directory.writeInt ((int) offset);
        directory.write (item.name.toRawUTF8(), nameLength);
    }
    // The directory was gathered in memory because it has to follow the last entry.
    const auto directoryStart = (uint32_t) out.getPosition();
    out.write (directory.getData(), directory.getDataSize());
    out.writeInt (0x06054b50);
    out.writeShort (0);
    out.writeShort (0);
    out.writeShort ((short) items.size());
    out.writeShort ((short) items.size());
    out.writeInt ((int) directory.getDataSize());
    out.writeInt ((int) directoryStart);
    out.writeShort (0);
    // Buffered bytes may fail only when they reach the disk, so the status is asked after the
    // flush.
    out.flush();
    return ! out.getStatus().failed();
}

inline juce::MemoryBlock textBlock (const juce::String& text) { return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()); }

inline juce::String sha256Of (const juce::File& file) { return juce::SHA256 (file).toHexString(); }

// Writes "release.json" into `feed` for `package` (a file already in `feed`).
inline void writeManifest (const juce::File& feed, const juce::String& version, const juce::File& package)
{
    // Size and hash are read from the package now, so it must be complete before this call.
    juce::String json;
    json << "{\"version\": \"" << version << "\", \"package\": \"" << package.getFileName() << "\", \"size\": " << package.getSize()
         << ", \"sha256\": \"" << sha256Of (package) << "\"}";
    feed.getChildFile ("release.json").replaceWithText (json, false, false, "\n");
}

// The user the update tests act as: modes do not stop root (CI runs as root), so a root test
// acts as "nobody" (65534); any other user is an ordinary one already.
inline uid_t ordinaryUserId() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }
// Tests the user id, like its counterpart, so both switch together and this still answers 65534
// while the child is root.
inline gid_t ordinaryGroupId() { return ::geteuid() == 0 ? 65534 : ::getegid(); }

// Gives `path` to the ordinary user (a no-op unless this process is root).
inline bool giveToOrdinaryUser (const juce::File& path)
{
    // lchown changes a symlink itself and not the file it points to.
    return ::geteuid() != 0 || ::lchown (path.getFullPathName().toRawUTF8(), ordinaryUserId(), ordinaryGroupId()) == 0;
}

// Runs `body` in a child process as the ordinary user and returns its answer: empty when all it
// checked held, else what failed. Nothing when this process cannot become that user (`why` says
// why: a root without the right to change its ids, as in a user namespace without 65534).
inline std::optional<std::string> runAsOrdinaryUser (const std::function<std::string()>& body, std::string& why)
{
    // Close-on-exec keeps programs started by body from holding the write end open, which would
    // delay the end of file the parent waits for.
    int channel[2];
    if (::pipe2 (channel, O_CLOEXEC) != 0)
    {
        why = "no pipe";
        return std::nullopt;
    }
    // The child works on a copy of memory: what body changes in variables is lost to the parent,
    // so a failure has to come back in the returned text.
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close (channel[0]);
        std::string answer;
        // Goes to _exit, which skips the exit handlers and stdio buffers copied from the parent.
        int status = 0;
        // Groups go first and the user id last, since after setuid the process no longer has the
        // right to change its groups.
        if (::geteuid() == 0
            && (::setgroups (0, nullptr) != 0 || ::setgid (ordinaryGroupId()) != 0 || ::setuid (ordinaryUserId()) != 0))
        {
            answer = std::string ("cannot become uid 65534: ") + std::strerror (errno);
            // 77 marks a body that never ran, which the parent turns into an empty optional
            // instead of a failed check.
            status = 77;
        }
        else if (::geteuid() == 0)
        {
            answer = "still root after setuid";
            status = 77;
        }
        else
        {
            answer = body();
        }
        // A pipe may take only part of a long answer at a time.
        for (size_t done = 0; done < answer.size();)
        {
            const auto n = ::write (channel[1], answer.data() + done, answer.size() - done);
            if (n <= 0)
                break;
            done += (size_t) n;
        }
        ::_exit (status);
    }
    ::close (channel[1]);
    if (child < 0)
    {
        ::close (channel[0]);
        why = "no child process";
        return std::nullopt;
    }
    // Read to the end before waiting: an answer larger than the pipe's buffer would block the
    // child in write while the parent sat in waitpid.
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read (channel[0], buffer, sizeof (buffer))) != 0;)
        if (n > 0)
            answer.append (buffer, (size_t) n);
        else if (errno != EINTR)
            break;
    ::close (channel[0]);
    int status = 0;
    while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (WIFEXITED (status) && WEXITSTATUS (status) == 77)
    {
        why = answer;
        return std::nullopt;
    }
    // A crash must not pass for success, so this text is never empty even if the answer is. The
    // number is the raw wait status: 9 for a child killed by signal 9, 256 for an exit code of 1.
    if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
        return "the child ended with status " + std::to_string (status) + ": " + answer;
    return answer;
}

// Serves the files of one folder over HTTP/1.1 on 127.0.0.1 (an ephemeral port), one request per
// connection, until destroyed.
class LoopbackFileServer
{
public:
    // If any step fails, the port stays 0 and no thread starts. On success the socket is already
    // listening, so clients may connect as soon as the constructor returns.
    explicit LoopbackFileServer (const juce::File& folder) : root (folder)
    {
        listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof (address);
        // The address asks for port 0, so the kernel picks a free one and getsockname reads it
        // back.
        if (listener < 0 || ::bind (listener, (sockaddr*) &address, sizeof (address)) != 0 || ::listen (listener, 16) != 0
            || ::getsockname (listener, (sockaddr*) &address, &length) != 0 || ::pipe2 (wake, O_CLOEXEC) != 0)
            return;
        boundPort = ntohs (address.sin_port);
        thread = std::thread ([this] { run(); });
    }

    ~LoopbackFileServer()
    {
        if (thread.joinable())
        {
            // The byte wakes the poll in run(). The descriptors are closed only after the join, as
            // the thread uses them until then.
            [[maybe_unused]] auto n = ::write (wake[1], "x", 1);
            thread.join();
        }
        for (int fd : { listener, wake[0], wake[1] })
            if (fd >= 0)
                ::close (fd);
    }

    int port() const { return boundPort; }
    juce::String url() const { return "http://127.0.0.1:" + juce::String (boundPort); }
    // Counts each request whose head arrived in full, including those answered with 404. Atomic
    // because the server thread increments it while a test reads it.
    int requestCount() const { return requests.load(); }

private:
    void run()
    {
        for (;;)
        {
            pollfd fds[2] { { listener, POLLIN, 0 }, { wake[0], POLLIN, 0 } };
            if (::poll (fds, 2, -1) < 0)
                continue;
            // Looked at before the listener, so shutdown wins over connections still waiting.
            if (fds[1].revents != 0)
                return;
            const int client = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
            {
                // Runs on the one server thread, so the next client, and the destructor, wait
                // until this one is done.
                serve (client);
                ::close (client);
            }
        }
    }

    void serve (int client)
    {
        std::string request;
        char buffer[4096];
        // The head may arrive in several pieces; a client that closes before the blank line gets
        // no answer and is not counted.
        while (request.find ("\r\n\r\n") == std::string::npos)
        {
            const auto got = ::recv (client, buffer, sizeof (buffer), 0);
            if (got <= 0)
                return;
            request.append (buffer, (size_t) got);
        }
        ++requests;
        const auto firstLine = juce::String (request.substr (0, request.find ("\r\n")));
        // "GET /release.json HTTP/1.1" gives "release.json". The method is not looked at and
        // nothing is percent-decoded. "GET / HTTP/1.1" gives an empty path, which names the folder
        // itself and ends in a 404.
        const auto path = firstLine.fromFirstOccurrenceOf (" /", false, false).upToFirstOccurrenceOf (" ", false, false);
        const auto file = root.getChildFile (path);
        const int fd = path.contains ("..") ? -1 : ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        // Checking the open descriptor means the type and size belong to the very file that is
        // sent.
        if (fd < 0 || ::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
        {
            const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send (client, notFound.data(), notFound.size(), MSG_NOSIGNAL);
            if (fd >= 0)
                ::close (fd);
            return;
        }
        const auto header = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string (info.st_size)
                            + "\r\nConnection: close\r\n\r\n";
        ::send (client, header.data(), header.size(), MSG_NOSIGNAL);
        off_t offset = 0;
        // sendfile moves offset on by what it sent, so a partial send resumes there. A result of
        // 0, as when the file has shrunk, ends the loop instead of spinning.
        while (offset < info.st_size)
            if (::sendfile (client, fd, &offset, (size_t) (info.st_size - offset)) <= 0)
                break;
        ::close (fd);
    }

    const juce::File root;
    // -1 means not opened, which the destructor relies on after a constructor that stopped
    // halfway.
    int listener = -1, wake[2] { -1, -1 };
    int boundPort = 0;
    std::atomic<int> requests { 0 };
    std::thread thread;
};
} // namespace quorvelle::test
