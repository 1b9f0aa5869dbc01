// The seccomp filter: the list of confine/calls.h compiled into a classic BPF program for the
// architecture this is built for.
#pragma once

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "confine/calls.h"

namespace confine {

#if defined(__x86_64__) && !defined(__ILP32__)
inline constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__) && defined(__AARCH64EL__) && !defined(__ILP32__)
inline constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr std::uint32_t kArch = 0;  // no filter for this architecture
#endif

// What a call outside the list gets, and a listed one whose arguments break its rule: ENOSYS, as
// from a kernel that lacks it. A compromised process gains nothing either way: no refused call
// runs. What the choice decides is what a C library update does to us. One that starts making a
// new call on some rare path gets ENOSYS, which the C library reads as an older kernel and falls
// back from (clone3 to clone, statx to fstatat, epoll_pwait2 to epoll_pwait), where EPERM is an
// answer it passes on as a failure, and a killed process is an outage for every client over a
// path nobody tested. (systemd answers calls its tables do not know with ENOSYS for the same
// reason.)
inline constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | ENOSYS;
// What no C library makes, in any version: a call of another architecture's table (int 0x80 on
// x86-64), or of x32's. Nothing honest falls back from these, so they end the process.
inline constexpr std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;
inline constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;

// Room for the list at its longest rule each, and the checks in front: fixed, so that building
// a program never allocates. Far below the kernel's BPF_MAXINSNS.
inline constexpr std::size_t kMaxProgram = 16 + 7 * std::size(kCalls);

struct program {
  sock_filter code[kMaxProgram];
  std::size_t size = 0;  // 0: none (an architecture without a filter here)
};

// The filter for the process whose PID is `pid` (the calls of rule::self name it).
program Program(pid_t pid) noexcept;

}  // namespace confine
