// A fresh process for the restart cases of the host identity: prints the device id and the storage
// root it resolves, one a line, as a program starting on this HOME would read them.
#include "platform/StorageRoot.h"

#include <cstdio>

int main()
{
    const auto id = quorvelle::getDeviceId();
    const auto root = quorvelle::getStorageRoot().getFullPathName();
    std::printf ("%s\n%s\n", id.toRawUTF8(), root.toRawUTF8());
    return std::fflush (stdout) == 0 ? 0 : 1;
}
