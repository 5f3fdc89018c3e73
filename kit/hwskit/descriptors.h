// The process's open file descriptors, for checks that nothing is left open.
#ifndef HWSKIT_DESCRIPTORS_H
#define HWSKIT_DESCRIPTORS_H

namespace hwskit {

// Number of descriptors open in this process before the call; -1 when it cannot be told.
int openDescriptorCount();

}  // namespace hwskit

#endif  // HWSKIT_DESCRIPTORS_H
