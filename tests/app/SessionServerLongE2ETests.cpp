// The band session server through the whole program, in the cases that take minutes: a phone on a
// link of its own as slow as a poor venue Wi-Fi gives, loading a whole viewer.
#include "SessionServerProgram.h"

#include <gtest/gtest.h>

namespace quorvelle::test
{
// A phone on a 3 KB/s link whose queue holds 50 packets (some 25 s of them) asks for six files of
// 200 KB at once beside two phones reading at 50 KB/s. The queue overflows and the phone's six
// flows back off together, so it takes nothing for long stretches while its link averages 3 KB/s:
// it keeps every file, some seven minutes long.
TEST (SessionServerProgramLong, APhoneOnAThreeKBpsLinkWithADeepQueueKeepsSixFilesOf200KB)
{
    useSmallSendBuffers();
    ASSERT_FALSE (::testing::Test::HasFailure());
    PhoneLink link;
    ASSERT_TRUE (link.ready()) << link.failure();
    ASSERT_TRUE (link.shape ("24kbit", 50)) << link.failure();
    ProgramWithDist installed;
    ASSERT_FALSE (::testing::Test::HasFailure());
    const auto viewer = writeJoiningViewer (installed, std::vector<size_t> (6, 200000));
    ProgramProcess process ({ "--bridge-stdio" }, installed.program.getFullPathName().toStdString());
    Session session (process);
    ASSERT_TRUE (session.start().has_value()) << process.stderrText();

    const auto fast = writeJoiningViewer (installed, std::vector<size_t> (6, 1000000), 20);
    double longestSilenceMs = 0.0;
    const auto answers = phoneOnItsLinkLoads (link, session.port, session.code, viewer, 65536, [&]
    {
        expectEveryPhoneWhole (bandJoins (session.port, session.code, fast, Band { .phones = 2, .firstAddress = "127.0.14.1" }), fast);
    }, longestSilenceMs);
    for (size_t i = 0; i < viewer.files.size(); ++i)
    {
        EXPECT_EQ (statusLine (answers[i]), "HTTP/1.1 200 OK") << i;
        EXPECT_TRUE (bodyOf (answers[i]) == viewer.files[i].second) << i;
    }
    EXPECT_EQ (occurrences (process.stderrText(), "stopped taking its answer"), 0) << process.stderrText();
}
} // namespace quorvelle::test
