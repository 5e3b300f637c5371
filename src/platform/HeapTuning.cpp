#include "HeapTuning.h"

#include <malloc.h>

namespace tovan {

void tuneHeapForStreaming()
{
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    mallopt(M_TOP_PAD, 1 << 20);
    // Setting the trim threshold also stops glibc from raising its mmap threshold as it
    // learns, leaving it at 128 KiB: every buffer above that would be a fresh mapping,
    // page faults and an unmapping with a TLB flush on each use. Only really large blocks
    // (whole messages of several MiB) are worth their own mapping.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void returnFreedHeapMemory()
{
    malloc_trim(0);
}

} // namespace tovan
