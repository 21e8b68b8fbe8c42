// The stdio host: what a front end writes to the program's standard input, one JSON request a
// line. The bytes go through a pipe to a real host, whose reader splits them into lines and parses
// each with the front end's caps; each request handed over is echoed back as an event, which the
// host's writer serialises.

#include "FuzzSupport.h"

#include "platform/FrontEndHost.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    static const int devNull = ::open ("/dev/null", O_WRONLY | O_CLOEXEC);

    int pipeFds[2];
    if (::pipe2 (pipeFds, O_CLOEXEC) != 0)
        std::abort();
    std::thread writer ([fd = pipeFds[1], data, size]
    {
        for (size_t sent = 0; sent < size;)
        {
            const auto n = ::write (fd, data + sent, size - sent);
            if (n <= 0)
                break;
            sent += (size_t) n;
        }
        ::close (fd);
    });

    bool ended = false;
    {
        quorvelle::platform::StdioFrontEndHost host ([&ended] { ended = true; }, pipeFds[0], devNull);
        host.setToNativeListener ([&host] (const juce::var& request) { host.emitEventIfVisible ("fromNative", request); });
        host.start();
        const auto deadline = juce::Time::getMillisecondCounter() + 8000;
        while (! ended && juce::Time::getMillisecondCounter() < deadline)
            quorvelle::fuzz::pumpMessages();
        if (! ended)
            std::abort(); // the reader did not reach the end of its input
    }
    writer.join();
    ::close (pipeFds[0]);
    return 0;
}
