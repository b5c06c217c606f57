// The kernel's own record of the calling thread's scheduling, read with sched_getattr (glibc has
// no wrapper), so that tests see what the kernel keeps rather than what the runtime meant to set.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace schedtest {

struct Record {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;  // a fair thread's time slice in nanoseconds (0 where the kernel keeps none)
    uint64_t deadline;
    uint64_t period;
};

inline bool read(Record* out) {
    *out = Record{};
    return syscall(SYS_sched_getattr, 0, out, unsigned(sizeof *out), 0u) == 0;
}

}  // namespace schedtest
