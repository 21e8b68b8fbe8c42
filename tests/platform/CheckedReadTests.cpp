// A checked stream reads through a source that gives its bytes in pieces and, on a medium that
// fails, an error from a byte on: pieces make a whole read, a read past the end or of a file cut
// since it was opened is no failure, and the failure is told with where it was and what the medium
// answered.
#include "platform/CheckedRead.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace quorvelle::platform
{
namespace
{
constexpr int fileBytes = 2000;

// Bytes 0..fileBytes, at most `piece` a read, and from `failFrom` on (when not negative) nothing,
// with the system's error set to `error` as the read leaves it (EIO: a failed read; 0: the end of a
// file cut since it was opened).
class PieceStream final : public juce::MemoryInputStream
{
public:
    PieceStream (const juce::MemoryBlock& bytes, int pieceIn, juce::int64 failFromIn, int errorIn)
        : juce::MemoryInputStream (bytes, false), piece (pieceIn), failFrom (failFromIn), error (errorIn)
    {
    }

    int read (void* dest, int maxBytes) override
    {
        auto wanted = std::min (maxBytes, piece);
        if (failFrom >= 0)
        {
            if (getPosition() >= failFrom)
            {
                errno = error;
                return 0;
            }
            wanted = (int) std::min<juce::int64> (wanted, failFrom - getPosition());
        }
        return juce::MemoryInputStream::read (dest, wanted);
    }

private:
    const int piece;
    const juce::int64 failFrom;
    const int error;
};
} // namespace

TEST (CheckedRead, ReadsWholeThroughPiecesAndTellsAFailureBeforeTheEnd)
{
    juce::MemoryBlock bytes (fileBytes);
    for (int i = 0; i < fileBytes; ++i)
        static_cast<char*> (bytes.getData())[i] = (char) (i % 251);
    const struct
    {
        const char* name;
        int piece;
        juce::int64 failFrom;
        int error;
        juce::int64 readFrom;
        int asked, expectRead;
        const char* expectFailure; // empty: none
    } cases[] = {
        { "in pieces", 100, -1, 0, 0, 1000, 1000, "" },
        { "across the end", 100, -1, 0, 1900, 1000, 100, "" },
        { "at the end", 100, -1, 0, fileBytes, 1000, 0, "" },
        { "failing midway", 100, 500, EIO, 0, 1000, 500, "at byte 500 of 2000 (" },
        { "failing at once", 4096, 0, EIO, 0, 10, 0, "at byte 0 of 2000 (" },
        { "failing past what is read", 100, 1500, EIO, 0, 1000, 1000, "" },
        { "cut since it was opened", 100, 500, 0, 0, 1000, 500, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        CheckedReadStream stream (std::make_unique<PieceStream> (bytes, c.piece, c.failFrom, c.error));
        ASSERT_TRUE (stream.setPosition (c.readFrom));
        std::vector<char> into ((size_t) c.asked);
        EXPECT_EQ (stream.read (into.data(), c.asked), c.expectRead);
        EXPECT_EQ (std::memcmp (into.data(), static_cast<const char*> (bytes.getData()) + c.readFrom, (size_t) c.expectRead), 0);
        const juce::String expected (c.expectFailure);
        EXPECT_EQ (stream.failed(), expected.isNotEmpty());
        if (expected.isEmpty())
        {
            EXPECT_TRUE (stream.failure().isEmpty()) << stream.failure();
            continue;
        }
        EXPECT_TRUE (stream.failure().startsWith (expected)) << stream.failure();
        EXPECT_TRUE (stream.failure().contains (std::strerror (EIO))) << stream.failure();
        // Failed once, it gives nothing more, even where the source would.
        ASSERT_TRUE (stream.setPosition (0));
        EXPECT_EQ (stream.read (into.data(), 1), 0);
    }
}
} // namespace quorvelle::platform
