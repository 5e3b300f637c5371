#pragma once

namespace tovan {

// Keeps glibc from handing the top of the heap back to the kernel after every large free.
// Terminal output flushes a ~64 KiB TLS buffer over and over; without this each flush
// faults fresh pages in again, which can double the host's CPU per MiB of output.
void tuneHeapForStreaming();

} // namespace tovan
