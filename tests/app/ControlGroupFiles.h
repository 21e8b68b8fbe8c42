// The files of a control group (cgroup v1) as the tests' own groups read and write them, and the
// group of this process under one controller.
#pragma once

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace quorvelle::test::control_group
{
inline std::string readText (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `text` to a control group file; "" when done, else why not.
inline std::string writeText (const std::string& path, const std::string& text)
{
    const int fd = ::open (path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return "open " + path + ": " + std::strerror (errno);
    const auto written = ::write (fd, text.data(), text.size());
    const int error = errno;
    ::close (fd);
    return written == (ssize_t) text.size() ? std::string() : "write " + path + ": " + std::strerror (error);
}

inline std::set<std::string> lineSet (const std::string& text)
{
    std::set<std::string> lines;
    std::istringstream in (text);
    for (std::string line; std::getline (in, line);)
        if (! line.empty())
            lines.insert (line);
    return lines;
}

// This process's group in the hierarchy of `controller` ("pids", "blkio"); "" when it has none.
inline std::string ownGroup (const std::string& controller)
{
    std::istringstream in (readText ("/proc/self/cgroup"));
    for (std::string line; std::getline (in, line);)
    {
        // hierarchy-ID:controller-list:path
        const auto first = line.find (':'), second = line.find (':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        std::istringstream controllers (line.substr (first + 1, second - first - 1));
        for (std::string name; std::getline (controllers, name, ',');)
            if (name == controller)
                return line.substr (second + 1);
    }
    return {};
}
} // namespace quorvelle::test::control_group
