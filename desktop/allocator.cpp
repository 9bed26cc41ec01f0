// The settings of the application's allocator, jemalloc, compiled in: it reads them as it
// starts, before main and whatever the environment holds.
//
// One arena and no per-thread caches: the turns of many sessions run spread over the io
// threads and pools, and what one thread frees another allocates again, so caches and
// arenas of their own per thread only keep freed memory apart, in pieces no one reuses. Freed
// pages go back to the system within a few seconds of use (dirty_decay_ms), at once when
// the runtime hands memory back after a burst of turns, and then straight away instead of
// lazily (muzzy_decay_ms: a lazily freed page still counts as resident until the system
// needs it). Blocks up to 1 KiB are carved from slabs of one page each (slab_sizes), not of up
// to seven: after a burst, the few long-lived blocks a slab still holds keep one page
// resident instead of its every page.
extern "C" {
// The name and type are jemalloc's (jemalloc.h declares it so).
extern const char* malloc_conf;
const char* malloc_conf = "narenas:1,tcache:false,dirty_decay_ms:5000,muzzy_decay_ms:0,slab_sizes:1-1024:1";
}
