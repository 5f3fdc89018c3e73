#include "hwskit/descriptors.h"

#include <dirent.h>

namespace hwskit {

int openDescriptorCount() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    // The listing shows the descriptor that opendir took to read it; it was not open before
    // the call and is closed after it, so it does not count. (A count that keeps it is one
    // too high, which a before-and-after comparison does not notice.)
    return count - 1;
}

}  // namespace hwskit
