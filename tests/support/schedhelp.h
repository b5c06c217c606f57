// The kernel's own record of the calling thread's scheduling, read with sched_getattr (glibc has
// no wrapper), so that tests see what the kernel keeps rather than what the runtime meant to set.
#pragma once

#include <linux/capability.h>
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

// Gives up the calling thread's privilege to raise priorities (CAP_SYS_NICE), as a user's
// process runs: capabilities belong to a thread, and the threads it starts inherit them.
inline bool dropNicePrivilege() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace schedtest
