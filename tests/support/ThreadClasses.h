// The scheduling class of every thread of a process, as the kernel reports it under
// /proc/<pid>/task: name, policy, real-time priority and nice value.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvelle::test
{
struct ThreadClass
{
    int tid = 0;
    std::string name;
    int policy = SCHED_OTHER;
    int realtimePriority = 0; // 0 in the ordinary classes
    int nice = 0;

    bool realtime() const { return policy == SCHED_FIFO || policy == SCHED_RR; }

    // Whether this thread always yields the CPU to `other`: a lower real-time priority than a
    // real-time `other`, or an ordinary thread under a real-time one, or, both ordinary, a higher
    // nice value.
    bool below (const ThreadClass& other) const
    {
        if (other.realtime())
            return ! realtime() || realtimePriority < other.realtimePriority;
        return ! realtime() && nice > other.nice;
    }

    std::string describe() const
    {
        const char* names[] = { "OTHER", "FIFO", "RR", "BATCH", "ISO", "IDLE" };
        return name + " (" + std::to_string (tid) + "): " + (policy >= 0 && policy < 6 ? names[policy] : "?") + " rt "
               + std::to_string (realtimePriority) + " nice " + std::to_string (nice);
    }
};

// Every thread of process `pid` (0: this one) that could be read.
inline std::vector<ThreadClass> threadClasses (int pid = 0)
{
    const auto root = "/proc/" + (pid > 0 ? std::to_string (pid) : std::string ("self")) + "/task";
    std::vector<ThreadClass> found;
    DIR* dir = opendir (root.c_str());
    if (dir == nullptr)
        return found;
    while (const auto* entry = readdir (dir))
    {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::ifstream file (root + "/" + entry->d_name + "/stat");
        std::string line;
        if (! std::getline (file, line))
            continue;
        // "tid (name) state ...": the name may hold spaces and parentheses; the fields after the
        // last ')' are the 3rd on (nice the 19th, rt_priority the 40th, policy the 41st).
        const auto open = line.find ('('), close = line.rfind (')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream rest (line.substr (close + 1));
        std::vector<std::string> fields;
        for (std::string field; rest >> field;)
            fields.push_back (field);
        if (fields.size() < 39)
            continue;
        ThreadClass thread;
        thread.tid = std::stoi (entry->d_name);
        thread.name = line.substr (open + 1, close - open - 1);
        thread.nice = std::stoi (fields[16]);
        thread.realtimePriority = std::stoi (fields[37]);
        thread.policy = std::stoi (fields[38]);
        found.push_back (thread);
    }
    closedir (dir);
    return found;
}
} // namespace quorvelle::test
