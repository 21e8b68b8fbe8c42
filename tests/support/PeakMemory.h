#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quorvelle::test
{
// A field of /proc/self/status (or of process `pid`'s) in KiB ("VmHWM", "VmSize"); 0 when it
// cannot be read.
inline int64_t processStatusKb (const std::string& field, int pid = -1)
{
    std::ifstream status (pid > 0 ? "/proc/" + std::to_string (pid) + "/status" : std::string ("/proc/self/status"));
    std::string line;
    while (std::getline (status, line))
        if (line.rfind (field + ":", 0) == 0)
            return std::stoll (line.substr (field.size() + 1));
    return 0;
}

// The process's peak resident memory so far, in MiB. Each test runs in its own process, so a
// test reads it before and after the work it checks.
inline int64_t peakResidentMiB()
{
    return processStatusKb ("VmHWM") / 1024;
}

// The peak resident memory of process `pid` (a program a test started), in MiB; 0 when it cannot
// be read.
inline int64_t peakResidentMiBOf (int pid)
{
    return processStatusKb ("VmHWM", pid) / 1024;
}

// Clears the process's peak resident size (VmHWM) back to its resident size now, so that the
// peak read afterwards is the peak of what follows.
inline void clearPeakResident()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}

// How many bytes of the pages that hold [block, block + bytes) are resident now (whole pages).
inline int64_t residentBytesOf (const void* block, size_t bytes)
{
    if (block == nullptr || bytes == 0)
        return 0;
    const auto page = (uintptr_t) sysconf (_SC_PAGESIZE);
    const auto first = (uintptr_t) block / page * page;
    const auto count = ((uintptr_t) block + bytes - first + page - 1) / page;
    std::vector<unsigned char> resident (count);
    if (mincore ((void*) first, count * page, resident.data()) != 0)
        return -1;
    int64_t pages = 0;
    for (auto r : resident)
        pages += r & 1;
    return pages * (int64_t) page;
}

// The flags of the mapping that holds `address`, from its "VmFlags" line in /proc/self/smaps, as
// " flag flag ... " (empty when not found): " hg " asks for large pages, " nh " refuses them.
inline std::string mappingFlagsOf (const void* address)
{
    std::ifstream smaps ("/proc/self/smaps");
    const auto at = (std::uintptr_t) address;
    bool inside = false;
    for (std::string line; std::getline (smaps, line);)
    {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream head (line);
        if (head >> std::hex >> from >> dash >> to && dash == '-')
            inside = from <= at && at < to;
        else if (inside && line.rfind ("VmFlags:", 0) == 0)
            return line.substr (8) + " ";
    }
    return {};
}

// Caps the address space at what is mapped now plus `headroomMiB` for its scope, so a bound that
// regresses fails with std::bad_alloc instead of taking the machine's memory.
class AddressSpaceHeadroom
{
public:
    explicit AddressSpaceHeadroom (int64_t headroomMiB)
    {
        getrlimit (RLIMIT_AS, &saved);
        rlimit limit = saved;
        limit.rlim_cur = static_cast<rlim_t> ((processStatusKb ("VmSize") + headroomMiB * 1024) * 1024);
        setrlimit (RLIMIT_AS, &limit);
    }
    ~AddressSpaceHeadroom() { setrlimit (RLIMIT_AS, &saved); }
    AddressSpaceHeadroom (const AddressSpaceHeadroom&) = delete;
    AddressSpaceHeadroom& operator= (const AddressSpaceHeadroom&) = delete;

private:
    rlimit saved {};
};
} // namespace quorvelle::test
