// The slow medium of the tests does what it is asked: a first read that waits for the disk to
// spin up (and the reads after it that do not), a drop-out that holds every read, a held file that
// holds no other file, a failing file that fails no other, a call of one file (a look, an open)
// that waits until released or until its wake, a link that delivers at its rate, writes
// taken at the medium's pace or held while it takes none, and a deletion answered late.
#include "tests/support/SlowMedium.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
double msToRead (const juce::File& file)
{
    const auto start = std::chrono::steady_clock::now();
    juce::MemoryBlock data;
    file.loadFileAsData (data);
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
}

void writeBytes (const juce::File& file, size_t size)
{
    juce::MemoryBlock data (size, true);
    file.replaceWithData (data.getData(), data.getSize());
}

#define SKIP_WITHOUT_FUSE(medium) \
    if (! (medium).mounted()) \
        GTEST_SKIP() << "no FUSE here: " << (medium).whyNot();

TEST (SlowMedium, WakesOnItsFirstReadDropsOutWhenToldAndPacesItsLink)
{
    TempFolder temp;
    writeBytes (temp / "a.bin", 64 * 1024);
    writeBytes (temp / "b.bin", 200 * 1024);
    SlowMedium::Options options;
    options.wakeMs = 1500;
    options.bytesPerSecond = 200 * 1024;
    SlowMedium medium (temp.folder(), options);
    SKIP_WITHOUT_FUSE (medium);

    EXPECT_GE (msToRead (medium / "a.bin"), 1400.0); // spinning up
    EXPECT_LT (msToRead (medium / "a.bin"), 1400.0); // awake: only the link's pace
    EXPECT_GE (msToRead (medium / "b.bin"), 900.0);  // 200 KB at 200 KB/s
    ASSERT_TRUE (medium.command ("drop 1500"));
    EXPECT_GE (msToRead (medium / "a.bin"), 1400.0);
    ASSERT_TRUE (medium.command ("sleep"));
    EXPECT_GE (msToRead (medium / "a.bin"), 1400.0);
    EXPECT_GE (medium.bytesDelivered(), 4 * 64 * 1024 + 200 * 1024);
}

TEST (SlowMedium, AHeldFileHoldsNoOtherAndGoesOnOnceReleased)
{
    TempFolder temp;
    writeBytes (temp / "hung.bin", 1 << 20);
    writeBytes (temp / "other.bin", 1 << 20);
    SlowMedium::Options options;
    options.holdName = "hung.bin";
    options.holdMs = -1;
    options.holdFrom = 512 * 1024;
    SlowMedium medium (temp.folder(), options);
    SKIP_WITHOUT_FUSE (medium);

    auto hung = std::async (std::launch::async, [&] { return msToRead (medium / "hung.bin"); });
    ASSERT_TRUE (waitUntil ([&] { return medium.readsWaiting() > 0; }, 20000, 10));
    EXPECT_EQ (hung.wait_for (std::chrono::milliseconds (500)), std::future_status::timeout);
    msToRead (medium / "other.bin");
    EXPECT_GE (medium.bytesDelivered(), (1 << 20) + 512 * 1024 - 128 * 1024);
    ASSERT_TRUE (medium.command ("release"));
    EXPECT_EQ (hung.wait_for (std::chrono::seconds (20)), std::future_status::ready);
}

// A stalled call holds its own file's call only: a look at a file that hangs (until "release") while
// a file in another folder is looked at and read, and an open that waits for its wake.
TEST (SlowMedium, AStalledCallHoldsItsFileUntilReleasedOrItsWake)
{
    TempFolder temp;
    for (const auto* folder : { "looked", "opened", "other" })
        (temp / folder).createDirectory();
    writeBytes (temp / "looked/a.bin", 4096);
    writeBytes (temp / "opened/b.bin", 4096);
    writeBytes (temp / "other/c.bin", 4096);
    SlowMedium::Options options;
    options.stalls.push_back ({ "getattr", "looked/a.bin", -1 });
    options.stalls.push_back ({ "open", "opened/b.bin", 1500 });
    SlowMedium medium (temp.folder(), options);
    SKIP_WITHOUT_FUSE (medium);

    auto looked = std::async (std::launch::async, [&] { return (medium / "looked/a.bin").existsAsFile(); });
    ASSERT_TRUE (waitUntil ([&] { return medium.callsStalled() > 0; }, 20000, 10));
    EXPECT_EQ (looked.wait_for (std::chrono::milliseconds (500)), std::future_status::timeout);
    EXPECT_TRUE ((medium / "other/c.bin").existsAsFile());
    EXPECT_LT (msToRead (medium / "other/c.bin"), 1000.0);
    EXPECT_GE (msToRead (medium / "opened/b.bin"), 1400.0);
    EXPECT_LT (msToRead (medium / "opened/b.bin"), 1000.0) << "woken: the next open answers at once";
    EXPECT_EQ (looked.wait_for (std::chrono::milliseconds (0)), std::future_status::timeout);
    ASSERT_TRUE (medium.command ("release"));
    ASSERT_EQ (looked.wait_for (std::chrono::seconds (20)), std::future_status::ready);
    EXPECT_TRUE (looked.get());
}

// What a read of `size` bytes at `offset` answers: the bytes read, or -errno.
ssize_t readAt (const juce::File& file, off_t offset, size_t size)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    std::vector<char> data (size);
    const auto n = ::pread (fd, data.data(), size, offset);
    const auto result = n < 0 ? -errno : n;
    ::close (fd);
    return result;
}

TEST (SlowMedium, AFailingFileFailsItsReadsPastItsByteAndNoOtherUntilMended)
{
    TempFolder temp;
    writeBytes (temp / "bad.bin", 1 << 20);
    writeBytes (temp / "other.bin", 1 << 20);
    SlowMedium::Options options;
    options.failName = "bad.bin";
    options.failFrom = 512 * 1024;
    SlowMedium medium (temp.folder(), options);
    SKIP_WITHOUT_FUSE (medium);

    EXPECT_EQ (readAt (medium / "bad.bin", 0, 64 * 1024), 64 * 1024);
    EXPECT_EQ (readAt (medium / "bad.bin", 600 * 1024, 4096), -EIO);
    EXPECT_EQ (readAt (medium / "other.bin", 600 * 1024, 4096), 4096);
    ASSERT_TRUE (medium.command ("mend"));
    EXPECT_EQ (readAt (medium / "bad.bin", 600 * 1024, 4096), 4096);
    ASSERT_TRUE (medium.command ("fail other.bin 0"));
    EXPECT_EQ (readAt (medium / "other.bin", 0, 4096), -EIO);
}

TEST (SlowMedium, DropsOutOnceAfterItsBytes)
{
    TempFolder temp;
    writeBytes (temp / "a.bin", 1 << 20);
    SlowMedium::Options options;
    options.dropAfterBytes = 256 * 1024;
    options.dropMs = 1500;
    SlowMedium medium (temp.folder(), options);
    SKIP_WITHOUT_FUSE (medium);

    EXPECT_GE (msToRead (medium / "a.bin"), 1400.0);
    EXPECT_LT (msToRead (medium / "a.bin"), 1400.0);
    EXPECT_NE (medium.log().find ("drop-out of 1500 ms"), std::string::npos) << medium.log();
}

// Writes written and flushed to the disk through the medium (as a file replaced by the program is).
double msToWrite (const juce::File& file, size_t size)
{
    const auto start = std::chrono::steady_clock::now();
    juce::MemoryBlock data (size, true);
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE (fd, 0);
    EXPECT_EQ (::write (fd, data.getData(), size), (ssize_t) size);
    EXPECT_EQ (::fsync (fd), 0);
    ::close (fd);
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
}

TEST (SlowMedium, TakesWritesAtItsPaceHoldsThemWhenToldAndAnswersADeletionLate)
{
    TempFolder temp;
    SlowMedium::Options options;
    options.writeBytesPerSecond = 2 << 20;
    options.unlinkMs = 1500;
    SlowMedium medium (temp.folder(), options);
    SKIP_WITHOUT_FUSE (medium);

    EXPECT_GE (msToWrite (medium / "a.bin", 4 << 20), 1800.0); // 4 MiB at 2 MiB/s
    EXPECT_EQ ((temp / "a.bin").getSize(), 4 << 20);
    EXPECT_GE (medium.bytesWritten(), 4 << 20);

    ASSERT_TRUE (medium.command ("stop-writes"));
    auto held = std::async (std::launch::async, [&] { return msToWrite (medium / "b.bin", 256 * 1024); });
    ASSERT_TRUE (waitUntil ([&] { return medium.writesWaiting() > 0; }, 20000, 10));
    EXPECT_EQ (held.wait_for (std::chrono::milliseconds (500)), std::future_status::timeout);
    ASSERT_TRUE (medium.command ("take-writes"));
    EXPECT_EQ (held.wait_for (std::chrono::seconds (20)), std::future_status::ready);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE ((medium / "a.bin").deleteFile());
    const auto deletionMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    EXPECT_GE (deletionMs, 1400.0);
    EXPECT_FALSE ((temp / "a.bin").exists());
}
} // namespace
} // namespace quorvelle::test
