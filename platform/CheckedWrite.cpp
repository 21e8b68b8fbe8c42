/*
 * Writes new content to a temporary file beside its target and renames it over the target once the
 * checks have passed. Bytes go from a stream's buffer to the owner's descriptor; seal then drains
 * the live stream, flushes, compares sizes, closes and verifies, and commit renames. Streams and
 * owner share the descriptor, the furthest byte reached and a failure flag that is never cleared,
 * so a failed write stops the commit even when its caller ignored the result. The one-shot
 * functions at the end run this sequence for callers that need no control between the steps.
 */
#include "platform/CheckedWrite.h"
#include "platform/TestLauncherSettings.h"
#include "platform/Utf8Text.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvelle::platform
{
namespace
{
    // Negative means no simulated failure; otherwise writeDirect refuses to write at or past this
    // file offset.
    std::atomic<juce::int64> failAtByte { -1 };
    std::mutex flushHoldLock;
    std::function<void (const juce::File&, const std::function<bool()>&)> flushHold; // under flushHoldLock

    bool isImportTarget (const juce::File& target) { return target.getFileName().endsWithIgnoreCase (".flac"); }

    // Sleeps `ms`, asking `progress` (when given) every 50 ms as a flush asks it between the pieces
    // it hands the disk; stops early when it answers false.
    void sleepAsAFlush (double ms, const std::function<bool()>& progress)
    {
        // With 120 ms and a progress callback, it asks and sleeps about 50, 50 and 20 ms. A false
        // answer only ends the sleep; flushInPieces asks again and is what fails the seal.
        const auto until = juce::Time::getMillisecondCounterHiRes() + ms;
        for (;;)
        {
            const auto left = until - juce::Time::getMillisecondCounterHiRes();
            if (left <= 0.0 || (progress != nullptr && ! progress()))
                return;
            std::this_thread::sleep_for (std::chrono::duration<double, std::milli> (std::min (left, 50.0)));
        }
    }

    // What a test puts before a flush to disk: its own hold, or the slow disk (taking the bytes at
    // its pace) or the stopped one (taking nothing) that a test of the whole program asks for.
    void holdFlushForTesting (const juce::File& target, const std::function<bool()>& progress)
    {
        std::function<void (const juce::File&, const std::function<bool()>&)> hold;
        {
            // The hold is copied under the lock and called outside it, so a hold that blocks does
            // not block setFlushHoldForTesting.
            const std::scoped_lock lock (flushHoldLock);
            hold = flushHold;
        }
        if (hold != nullptr)
            hold (target, progress);
        if (! isImportTarget (target))
            return;
        // Being static, the setting is read once per process, at the first flush of an import
        // target; later changes have no effect.
        static const auto heldMs = testLauncherNumber ("QUORVELLE_TEST_HELD_FSYNC_MS");
        if (heldMs.has_value() && *heldMs > 0.0)
            sleepAsAFlush (*heldMs, progress);
        static const auto hungMs = testLauncherNumber ("QUORVELLE_TEST_HUNG_FSYNC_MS");
        if (hungMs.has_value() && *hungMs > 0.0)
            sleepAsAFlush (*hungMs, nullptr);
    }

    // A rename on a medium that has stopped answering, for a test of the whole program.
    void holdRenameForTesting (const juce::File& target)
    {
        static const auto heldMs = testLauncherNumber ("QUORVELLE_TEST_HELD_RENAME_MS");
        if (heldMs.has_value() && *heldMs > 0.0 && isImportTarget (target))
            sleepAsAFlush (*heldMs, nullptr);
    }

    juce::String systemError (int errorNumber)
    {
        return textFromCString (std::strerror (errorNumber));
    }

    juce::File hiddenTemporaryBeside (const juce::File& target)
    {
        // The random part keeps two replacements of the same target from sharing a temporary file,
        // and O_EXCL in the constructor turns a clash into an error.
        const auto name = "." + target.getFileName() + "." + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()) + ".tmp";
        return target.getSiblingFile (name);
    }
} // namespace

//==============================================================================
// Collects writes in a buffer and hands them to the descriptor in large pieces, remembering every
// failure in the owning replacement. The owner flushes a live stream before it commits.
class CheckedReplacement::Stream final : public juce::OutputStream
{
public:
    // Registers itself so that seal can drain the buffer of a stream that somebody else still
    // owns. The owner remembers just the latest stream created.
    explicit Stream (CheckedReplacement& ownerIn) : owner (ownerIn), buffer (capacity) { owner.liveStream = this; }

    ~Stream() override
    {
        // A destructor cannot return the result, but a failure here is kept in the owner and makes
        // the later commit fail.
        writeOut();
        // An older stream must not clear the registration of a newer one.
        if (owner.liveStream == this)
            owner.liveStream = nullptr;
    }

    void flush() override { writeOut(); }

    bool setPosition (juce::int64 newPosition) override
    {
        // The buffered bytes belong at the old position, so they have to reach the file before the
        // descriptor moves.
        if (! writeOut())
            return false;
        if (owner.fd < 0 || ::lseek (owner.fd, static_cast<off_t> (newPosition), SEEK_SET) < 0)
        {
            owner.fail ("seek failed", errno);
            return false;
        }
        filePosition = newPosition;
        return true;
    }

    juce::int64 getPosition() override { return filePosition + static_cast<juce::int64> (pending); }

    bool write (const void* data, size_t numBytes) override
    {
        if (owner.fd < 0 || owner.failed)
            return false;
        // With 60000 bytes pending, a write of 10000 would pass 65536: the 60000 go out first and
        // the 10000 then start an empty buffer. A piece of 65536 bytes or more skips the buffer,
        // but only after the pending bytes, which keeps the order.
        if (pending + numBytes > capacity)
        {
            if (! writeOut())
                return false;
            if (numBytes >= capacity)
                return writeDirect (static_cast<const char*> (data), numBytes);
        }
        std::memcpy (buffer.data() + pending, data, numBytes);
        pending += numBytes;
        return true;
    }

    bool writeOut()
    {
        const auto count = pending;
        // Cleared before the write, so bytes that failed are not sent again by a later flush or by
        // the destructor. With nothing pending, the answer still reports an earlier failure.
        pending = 0;
        return count == 0 ? ! owner.failed : writeDirect (buffer.data(), count);
    }

private:
    static constexpr size_t capacity = 1 << 16;

    bool writeDirect (const char* bytes, size_t numBytes)
    {
        if (owner.fd < 0 || owner.failed)
            return false;

        size_t done = 0;
        while (done < numBytes)
        {
            auto chunk = numBytes - done;
            const auto limit = failAtByte.load();
            if (limit >= 0)
            {
                if (filePosition >= limit)
                {
                    owner.fail ("write failed", ENOSPC);
                    return false;
                }
                // With the limit at 100 and the position at 90, a 50-byte write first puts 10
                // bytes in the file and fails on the next turn, leaving a partial file as a full
                // disk would.
                chunk = std::min (chunk, static_cast<size_t> (limit - filePosition));
            }

            const auto written = ::write (owner.fd, bytes + done, chunk);
            if (written < 0)
            {
                // A signal interrupted the call before any byte was written, so the same chunk is
                // tried again.
                if (errno == EINTR)
                    continue;
                owner.fail ("write failed", errno);
                return false;
            }
            if (written == 0)
            {
                owner.fail ("write made no progress", ENOSPC);
                return false;
            }
            done += static_cast<size_t> (written);
            filePosition += written;
            // A maximum, because a writer may seek back, for instance to fill in a header, and
            // that must not lower the size seal expects.
            owner.furthestByte = std::max (owner.furthestByte, filePosition);
        }
        // Write-behind can find a disk error of its own, so the flag is read again after it.
        owner.handOverWritten();
        return ! owner.failed;
    }

    CheckedReplacement& owner;
    std::vector<char> buffer;
    size_t pending = 0;
    juce::int64 filePosition = 0;
};

//==============================================================================
CheckedReplacement::CheckedReplacement (const juce::File& targetIn, const juce::String& temporaryName)
    : target (targetIn),
      temporary (temporaryName.isEmpty() ? hiddenTemporaryBeside (targetIn) : targetIn.getSiblingFile (temporaryName))
{
    const auto path = temporary.getFullPathName().toRawUTF8();
    // A named temporary may be left over from an interrupted run: it is ours to replace.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (temporaryName.isEmpty() ? O_EXCL : O_TRUNC);
    fd = ::open (path, flags, 0644);
    if (fd < 0)
        fail ("cannot create " + temporary.getFullPathName(), errno);
}

CheckedReplacement::~CheckedReplacement()
{
    if (! committed)
        abandon();
}

std::unique_ptr<juce::OutputStream> CheckedReplacement::createStream()
{
    return std::make_unique<Stream> (*this);
}

void CheckedReplacement::fail (const juce::String& what, int errorNumber)
{
    // The first failure keeps its text; later ones are often just its consequences.
    if (! failed)
        error = what + ": " + systemError (errorNumber);
    failed = true;
}

bool CheckedReplacement::commit (juce::int64 expectedBytes)
{
    return commit (expectedBytes, nullptr);
}

bool CheckedReplacement::commit (juce::int64 expectedBytes, const std::function<juce::String (const juce::File&)>& verify)
{
    // After abandon both flags are set, so this answers false; after a successful commit it
    // answers true without renaming again.
    if (committed)
        return ! failed;

    if (! sealed && ! seal (expectedBytes, verify))
        return false;

    holdRenameForTesting (target);
    if (::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
    {
        fail ("rename to " + target.getFullPathName() + " failed", errno);
        // Set only here, after sealing succeeded, which lets a caller tell a refused rename from
        // incomplete content.
        renameFailed = true;
        abandon();
        return false;
    }

    committed = true;
    return true;
}

bool CheckedReplacement::seal (juce::int64 expectedBytes, const std::function<juce::String (const juce::File&)>& verify,
                               const std::function<bool()>& progress)
{
    if (committed)
        return false;
    if (sealed)
        return true;

    // The result can be ignored because a failure is recorded in this object and checked below.
    if (liveStream != nullptr)
        liveStream->writeOut();

    if (fd >= 0 && ! failed)
    {
        holdFlushForTesting (target, progress);
        if (progress != nullptr)
            flushInPieces (progress);
        // Needed after flushInPieces too, since sync_file_range does not write the file's
        // metadata. EINVAL and EROFS mean that the descriptor does not support syncing, which is
        // not treated as lost data.
        if (! failed && ::fsync (fd) != 0 && errno != EINVAL && errno != EROFS)
            fail ("flush failed", errno);

        struct stat info {};
        // If the streams reached byte 4096 but the file holds 4000, bytes were lost although each
        // write reported success.
        if (! failed && ::fstat (fd, &info) == 0 && info.st_size < furthestByte)
            fail ("short file", ENOSPC);
        if (! failed && expectedBytes >= 0 && info.st_size != expectedBytes)
            fail ("file holds " + juce::String (static_cast<juce::int64> (info.st_size)) + " bytes, expected "
                      + juce::String (expectedBytes),
                  EIO);
    }

    // Runs after a failure as well, so the descriptor is released on each path. It is set to -1
    // even when close reports an error, which keeps abandon from closing the same number twice.
    if (fd >= 0)
    {
        if (::close (fd) != 0)
            fail ("close failed", errno);
        fd = -1;
    }

    if (! failed && verify != nullptr)
        if (const auto problem = verify (temporary); problem.isNotEmpty())
            fail (problem, EIO);

    if (failed)
    {
        abandon();
        return false;
    }

    sealed = true;
    return true;
}

void CheckedReplacement::flushInPieces (const std::function<bool()>& progress)
{
    // The disk is handed the file a piece at a time, the next pieces already on their way, and each
    // piece it has taken is a sign of progress: a slow disk shows it moves; one that takes nothing
    // shows nothing.
    // What write-behind has seen on the disk already is not asked again.
    constexpr off_t piece = (off_t) 1 << 20, ahead = (off_t) 8 << 20;
    const auto size = (off_t) furthestByte;
    // Bytes rewritten below this point after write-behind passed them are not waited for here; the
    // fsync in seal covers them.
    const auto from = (off_t) std::min (onDisk, furthestByte);
    ::sync_file_range (fd, from, std::min (ahead, size - from), SYNC_FILE_RANGE_WRITE);
    // For 2.5 MiB starting at 0, progress is asked at 0, 1, 2 and 3 MiB; the last call finds the
    // end and returns, leaving the fsync to follow.
    for (off_t at = from;; at += piece)
    {
        if (! progress())
        {
            fail ("flush stopped", ECANCELED);
            return;
        }
        if (at >= size)
            return;
        // Keeps about 8 MiB under way: while the piece at 0 is waited for, the one at 8 MiB is
        // started.
        if (at + ahead < size)
            ::sync_file_range (fd, at + ahead, piece, SYNC_FILE_RANGE_WRITE);
        // The ignored errors mean that this call is not supported here; the fsync in seal then
        // does the whole flush.
        if (::sync_file_range (fd, at, piece, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0
            && errno != EINVAL && errno != ESPIPE && errno != ENOSYS)
        {
            fail ("flush failed", errno);
            return;
        }
    }
}

void CheckedReplacement::handOverWritten()
{
    if (behindLimit < 0 || fd < 0 || failed)
        return;
    constexpr juce::int64 piece = 1 << 20;
    // Each whole piece written goes to the disk now; the writer waits for the oldest ones once
    // more than the limit is under way.
    for (; furthestByte - handedOver >= piece; handedOver += piece)
        ::sync_file_range (fd, (off_t) handedOver, (off_t) piece, SYNC_FILE_RANGE_WRITE);
    // With a limit of 4 MiB and 6.5 MiB written, six pieces are handed over and the oldest two
    // waited for, leaving 4 MiB under way. The unfinished half piece stays for a later write or
    // the final flush.
    for (; handedOver - onDisk > behindLimit; onDisk += piece)
        if (::sync_file_range (fd, (off_t) onDisk, (off_t) piece, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0
            && errno != EINVAL && errno != ESPIPE && errno != ENOSYS)
        {
            fail ("write failed", errno);
            return;
        }
}

void CheckedReplacement::abandon()
{
    if (fd >= 0)
    {
        ::close (fd);
        fd = -1;
    }
    // After a successful rename the temporary name is gone, so there is nothing to remove.
    if (! committed)
        ::unlink (temporary.getFullPathName().toRawUTF8());
    // Marks the object as finished: the destructor does nothing more, and seal and commit answer
    // false.
    committed = true;
    failed = true;
}

//==============================================================================
bool replaceFileUsing (const juce::File& target, const std::function<bool (juce::OutputStream&)>& write,
                       juce::String* error, const juce::String& temporaryName)
{
    CheckedReplacement replacement (target, temporaryName);
    bool ok = replacement.isOpen();
    if (ok)
    {
        auto stream = replacement.createStream();
        ok = write (*stream) && ! replacement.hasFailed();
        // Destroying the stream writes out its buffer, and a failure there is caught by the commit
        // below.
        stream.reset();
        ok = ok && replacement.commit();
    }
    if (! ok)
    {
        // When the callback returns false without any write having failed, no error text exists,
        // so a general one is given.
        if (error != nullptr)
            *error = replacement.errorText().isNotEmpty() ? replacement.errorText() : juce::String ("write abandoned");
        replacement.abandon();
    }
    return ok;
}

bool replaceFileWithData (const juce::File& target, const void* data, size_t numBytes, juce::String* error,
                          const juce::String& temporaryName)
{
    // Empty data skips the write, so a null pointer is accepted with a size of 0, and the target
    // becomes an empty file.
    return replaceFileUsing (
        target, [&] (juce::OutputStream& out) { return numBytes == 0 || out.write (data, numBytes); }, error,
        temporaryName);
}

bool replaceFileWithText (const juce::File& target, const juce::String& text, juce::String* error,
                          const juce::String& temporaryName)
{
    const auto* utf8 = text.toRawUTF8();
    return replaceFileWithData (target, utf8, std::strlen (utf8), error, temporaryName);
}

bool moveFileReplacing (const juce::File& source, const juce::File& target, juce::String* error)
{
    const auto setError = [error] (const juce::String& text) {
        if (error != nullptr)
            *error = text;
        return false;
    };

    if (! source.existsAsFile())
        return setError ("no source file: " + source.getFullPathName());
    // Without this, a copy onto itself could end with the file being deleted as the source.
    if (source == target)
        return true;

    if (::rename (source.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0)
        return true;
    // Only a move between file systems falls through to the copy; any other error leaves both
    // files as they were.
    if (errno != EXDEV)
        return setError ("rename failed: " + systemError (errno));

    // Another file system: copy beside the target, check, replace, then let go of the source.
    juce::FileInputStream in (source);
    if (! in.openedOk())
        return setError ("cannot read " + source.getFullPathName());

    // Taken before copying, because the loop below ends the same way on a read error as at the
    // end. If 1000 of 5000 bytes were read, the commit fails on the size and the source is kept.
    const auto size = in.getTotalLength();
    CheckedReplacement replacement (target);
    if (! replacement.isOpen())
        return setError (replacement.errorText());
    {
        auto out = replacement.createStream();
        juce::HeapBlock<char> buffer (1 << 16);
        for (;;)
        {
            const auto got = in.read (buffer, 1 << 16);
            if (got <= 0)
                break;
            if (! out->write (buffer, static_cast<size_t> (got)))
                break;
        }
    }
    if (! replacement.commit (size))
        return setError (replacement.errorText());

    // By now the target already holds the new content, so false here means that both files exist,
    // not that the move was undone.
    if (! source.deleteFile())
        return setError ("copied, but the source could not be removed: " + source.getFullPathName());
    return true;
}

void setWriteFailureAtByteForTesting (juce::int64 offset)
{
    // Applies to the whole process: each stream compares its own file position with it until a
    // negative value is set.
    failAtByte.store (offset);
}

void setFlushHoldForTesting (std::function<void (const juce::File& target, const std::function<bool()>& progress)> hold)
{
    const std::scoped_lock lock (flushHoldLock);
    flushHold = std::move (hold);
}
} // namespace quorvelle::platform
