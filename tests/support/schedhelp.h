// The kernel's own record of the calling thread's scheduling, read with sched_getattr (glibc has
// no wrapper), so that tests see what the kernel keeps rather than what the runtime meant to set.
#pragma once

#include <linux/capability.h>
#include <sys/resource.h>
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

// Whether the calling thread may bring a priority back up to the nice value `nice` (a lower nice
// value, or out of the idle class): with CAP_SYS_NICE (root), or within RLIMIT_NICE's soft limit
// (20 - limit is the lowest value allowed). An ordinary account usually may not.
inline bool mayRaisePriority(int nice) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) == 0 &&
        (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0)
        return true;
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0) return false;
    return limit.rlim_cur == RLIM_INFINITY || 20 - static_cast<long>(limit.rlim_cur) <= nice;
}

// The message of a test skipped for want of that privilege.
inline constexpr const char kNoNicePrivilege[] =
    "needs the privilege to raise a priority again (CAP_SYS_NICE, as root, or an RLIMIT_NICE "
    "soft limit of 20): this account may only lower priorities";

}  // namespace schedtest
