#include "platform/RegularFile.h"

#include "platform/MediumReads.h"
#include "platform/TestLauncherSettings.h"
#include "platform/Utf8Text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::platform
{
// The descriptor of an open regular file, shared by the streams that read it. A stream that finds
// the file shorter than it was when opened (cut in place since) marks it.
struct OpenDescriptor
{
    OpenDescriptor (int fdIn, MediumKey mediumIn) : fd (fdIn), medium (mediumIn), mediumBytes (mediumCounter (mediumIn)) {}
    ~OpenDescriptor() { ::close (fd); }

    const int fd;
    std::atomic<bool> cut { false };
    const MediumKey medium;                          // the device the file is on
    std::atomic<std::int64_t>* const mediumBytes;   // the medium's count of bytes read (null: none)
};

namespace
{
// A regular file read through its descriptor. The open never blocks (O_NONBLOCK) and the kind is
// judged on the open descriptor, so nothing swapped in after a check is read.
class RegularFileInputStream final : public juce::InputStream
{
public:
    static std::unique_ptr<juce::InputStream> open (const juce::File& file, juce::String& why)
    {
        juce::String identity;
        juce::int64 size = 0;
        const auto descriptor = openDescriptor (file, why, identity, size);
        if (descriptor == nullptr)
            return nullptr;
        auto stream = std::make_unique<RegularFileInputStream> (descriptor, size);
        stream->identity = identity;
        return stream;
    }

    // The file opened and judged, with its identity and its size as opened; null with `why`.
    static std::shared_ptr<OpenDescriptor> openDescriptor (const juce::File& file, juce::String& why, juce::String& identity, juce::int64& size)
    {
        // The medium is known only once the file is open: until then the thread looks at it.
        const MediumLook look;
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
        {
            why = errno == ENOENT ? juce::String (missingFileReason) : "cannot open (" + textFromCString (std::strerror (errno)) + ")";
            return nullptr;
        }
        struct stat info {};
        if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
        {
            ::close (fd);
            why = "not a regular file";
            return nullptr;
        }
        size = (juce::int64) info.st_size;
        identity = juce::String ((juce::uint64) info.st_dev) + ":" + juce::String ((juce::uint64) info.st_ino) + ":"
                   + juce::String ((juce::int64) info.st_size) + ":" + juce::String ((juce::int64) info.st_mtim.tv_sec) + "."
                   + juce::String ((juce::int64) info.st_mtim.tv_nsec);
        return std::make_shared<OpenDescriptor> (fd, mediumKeyOfDevice ((std::uint64_t) info.st_dev));
    }

    RegularFileInputStream (std::shared_ptr<OpenDescriptor> descriptorIn, juce::int64 sizeIn)
        : descriptor (std::move (descriptorIn)), size (sizeIn), hungFrom (hungReadFrom (sizeIn))
    {
    }

    juce::String identity; // of the file as it was opened

    juce::int64 getTotalLength() override { return size; }
    bool isExhausted() override { return position >= size; }
    juce::int64 getPosition() override { return position; }

    bool setPosition (juce::int64 newPosition) override
    {
        position = juce::jlimit<juce::int64> (0, size, newPosition);
        return true;
    }

    int read (void* dest, int maxBytes) override
    {
        if (maxBytes <= 0 || position >= size)
            return 0;
        // The reading thread's watch learns the medium before the read may wait on it.
        noteThreadReadsFrom (descriptor->medium);
        if (hungFrom >= 0)
        {
            if (position >= hungFrom)
            {
                juce::Logger::writeToLog ("RegularFile: a read hangs at byte " + juce::String (position) + " (test setting)");
                hangForever();
            }
            maxBytes = (int) std::min<juce::int64> (maxBytes, hungFrom - position);
        }
        for (;;)
        {
            const auto n = ::pread (descriptor->fd, dest, (size_t) maxBytes, (off_t) position);
            if (n < 0 && errno == EINTR)
                continue;
            // A regular file reads short only at its end: one that ends before the size it had
            // when opened was cut since.
            if (n < (ssize_t) std::min<juce::int64> (maxBytes, size - position))
                descriptor->cut = true;
            if (n <= 0)
                return 0;
            position += n;
            if (descriptor->mediumBytes != nullptr)
                descriptor->mediumBytes->fetch_add (n, std::memory_order_relaxed);
            return (int) n;
        }
    }

private:
    // A test of the whole program stands a hung network share in for a file of one chosen size
    // (QUORVELLE_TEST_HUNG_READ_SIZE, under the test launcher only): a read of it from byte
    // QUORVELLE_TEST_HUNG_READ_FROM on never returns, as a read of a share whose server went away.
    static juce::int64 hungReadFrom (juce::int64 fileSize)
    {
        static const auto hungSize = testLauncherNumber ("QUORVELLE_TEST_HUNG_READ_SIZE");
        static const auto from = testLauncherNumber ("QUORVELLE_TEST_HUNG_READ_FROM");
        if (! hungSize.has_value() || (juce::int64) *hungSize != fileSize)
            return -1;
        return std::max<juce::int64> (0, (juce::int64) from.value_or (0.0));
    }

    [[noreturn]] static void hangForever()
    {
        for (;;)
            std::this_thread::sleep_for (std::chrono::hours (1));
    }

    const std::shared_ptr<OpenDescriptor> descriptor;
    const juce::int64 size;
    const juce::int64 hungFrom; // -1: none
    juce::int64 position = 0;
};

} // namespace

bool isRegularFile (const juce::File& file)
{
    struct stat info {};
    const MediumLook look;
    return file != juce::File() && ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}

FileLook lookAtFile (const juce::File& file)
{
    if (file == juce::File())
        return {};
    struct stat info {};
    const MediumLook look;
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0 || S_ISDIR (info.st_mode))
        return {};
    return { true, (juce::int64) info.st_size };
}

std::optional<juce::File> resolvedInside (const juce::File& file, const juce::File& folder)
{
    const auto resolve = [] (const juce::File& f) -> std::optional<std::string>
    {
        if (f == juce::File())
            return std::nullopt;
        char* resolved = ::realpath (f.getFullPathName().toRawUTF8(), nullptr);
        if (resolved == nullptr)
            return std::nullopt;
        std::string path (resolved);
        std::free (resolved);
        return path;
    };

    const auto root = resolve (folder);
    const auto target = resolve (file);
    if (! root || ! target)
        return std::nullopt;
    const auto prefix = *root == "/" ? *root : *root + "/";
    if (target->size() <= prefix.size() || target->compare (0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const auto text = strictTextFromBytes (*target);
    if (! text)
        return std::nullopt;
    return juce::File (*text);
}

WholeFileRead readWholeRegularFile (const juce::File& file, juce::int64 maxBytes, std::vector<std::byte>& bytes, juce::int64& size)
{
    bytes.clear();
    size = 0;
    if (file == juce::File())
        return WholeFileRead::unreadable;
    // A small file's whole read is a look at it, on a medium known only once it answers.
    const MediumLook look;
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return WholeFileRead::unreadable;

    const auto outcome = [&]
    {
        struct stat info {};
        if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
            return WholeFileRead::unreadable;
        size = (juce::int64) info.st_size;
        if (size > maxBytes)
            return WholeFileRead::tooLarge;
        try
        {
            bytes.resize ((std::size_t) size);
        }
        catch (const std::bad_alloc&)
        {
            return WholeFileRead::outOfMemory;
        }

        // One byte past the size is asked for too: a file that grew is not the file either.
        std::byte extra {};
        std::size_t filled = 0;
        for (;;)
        {
            auto* destination = filled < bytes.size() ? bytes.data() + filled : &extra;
            const auto wanted = filled < bytes.size() ? bytes.size() - filled : (std::size_t) 1;
            const auto n = ::read (fd, destination, wanted);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return WholeFileRead::unreadable;
            if (n == 0)
                return filled == bytes.size() ? WholeFileRead::read : WholeFileRead::unreadable;
            if (filled == bytes.size())
                return WholeFileRead::unreadable;
            filled += (std::size_t) n;
        }
    }();
    ::close (fd);
    if (outcome != WholeFileRead::read)
        bytes.clear();
    return outcome;
}

std::optional<std::string> readSmallRegularFile (const juce::File& file, std::size_t maxBytes)
{
    if (file == juce::File())
        return std::nullopt;
    const MediumLook look;
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;

    std::optional<std::string> content;
    struct stat info {};
    if (::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && static_cast<std::size_t> (info.st_size) <= maxBytes)
    {
        // The size is only read once: a file that grows meanwhile is still cut at the bound.
        std::string text (maxBytes + 1, '\0');
        std::size_t filled = 0;
        bool ok = true;
        while (filled < text.size())
        {
            const auto n = ::read (fd, text.data() + filled, text.size() - filled);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ok = false;
            if (n <= 0)
                break;
            filled += static_cast<std::size_t> (n);
        }
        if (ok && filled <= maxBytes)
        {
            text.resize (filled);
            content = std::move (text);
        }
    }
    ::close (fd);
    return content;
}
juce::String regularFileIdentity (juce::InputStream& stream)
{
    const auto* file = dynamic_cast<RegularFileInputStream*> (&stream);
    return file != nullptr ? file->identity : juce::String();
}

std::unique_ptr<juce::InputStream> openRegularFileStream (const juce::File& file, juce::String& why)
{
    if (file == juce::File())
    {
        why = missingFileReason;
        return nullptr;
    }
    return RegularFileInputStream::open (file, why);
}
} // namespace quorvelle::platform

namespace quorvelle::platform
{
OpenRegularFile::OpenRegularFile (std::shared_ptr<OpenDescriptor> descriptorIn, juce::int64 sizeIn, juce::String identityIn)
    : descriptor (std::move (descriptorIn)), size (sizeIn), identity (std::move (identityIn))
{
}

OpenRegularFile::~OpenRegularFile() = default;

std::unique_ptr<OpenRegularFile> OpenRegularFile::open (const juce::File& file, juce::String& why)
{
    if (file == juce::File())
    {
        why = missingFileReason;
        return nullptr;
    }
    juce::String identity;
    juce::int64 size = 0;
    auto descriptor = RegularFileInputStream::openDescriptor (file, why, identity, size);
    if (descriptor == nullptr)
        return nullptr;
    return std::unique_ptr<OpenRegularFile> (new OpenRegularFile (std::move (descriptor), size, std::move (identity)));
}

std::unique_ptr<juce::InputStream> OpenRegularFile::createStream() const
{
    auto stream = std::make_unique<RegularFileInputStream> (descriptor, size);
    stream->identity = identity;
    return stream;
}

bool OpenRegularFile::wasCut() const noexcept { return descriptor->cut.load(); }
} // namespace quorvelle::platform
