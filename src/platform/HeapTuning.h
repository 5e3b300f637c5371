#pragma once

namespace tovan {

// Keeps glibc from handing the top of the heap back to the kernel after every large free.
// Terminal output flushes a ~64 KiB TLS buffer over and over; without this each flush
// faults fresh pages in again, which can double the host's CPU per MiB of output.
void tuneHeapForStreaming();

// Hands freed heap back to the kernel. glibc returns only the free top of the main heap by
// itself; what hundreds of closed connections freed lies between blocks still in use and
// stays with the process, so a host that once had a burst of phones would keep its peak.
// Costs a few milliseconds; call it after a burst, not per event.
void returnFreedHeapMemory();

} // namespace tovan
