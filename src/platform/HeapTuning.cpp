#include "HeapTuning.h"

#include <malloc.h>

namespace tovan {

void tuneHeapForStreaming()
{
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    mallopt(M_TOP_PAD, 1 << 20);
}

void returnFreedHeapMemory()
{
    malloc_trim(0);
}

} // namespace tovan
