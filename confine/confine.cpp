// Puts the walls up in the one order that works: no_new_privs, which both need from a process
// without privileges; Landlock, while its calls are still allowed; the filter last.
#include "confine/confine.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "confine/filter.h"
#include "confine/landlock.h"

namespace confine {

walls Apply() noexcept {
  walls w;
  if constexpr (!kBuilt) return w;
  // Asked first, changing nothing: a kernel that can kill a process from a filter (4.14 on). Under
  // qemu-user there is no such call (ENOSYS): the emulator would run its own calls, of its own
  // architecture, through our filter. systemd's @system-service refuses it (EPERM) unless the unit
  // allows it by name.
  std::uint32_t kill = kKill;
  if (::syscall(__NR_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &kill) != 0) return w;
  program p = Program(::getpid());
  if (p.size == 0) return w;
  // A personality that makes readable memory executable (inherited from whoever started us, as
  // `setarch -X` does) would hand out code pages the filter never sees asked for.
  int persona = ::personality(0xffffffff);
  if (persona != -1 && (persona & READ_IMPLIES_EXEC) != 0 &&
      ::personality(static_cast<unsigned long>(persona & ~READ_IMPLIES_EXEC)) == -1)
    return w;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return w;
  w.landlock = Landlock();
  sock_fprog prog{static_cast<unsigned short>(p.size), p.code};
  // TSYNC: should a thread have been started after all, it gets the filter too, or none does.
  w.filter =
      ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
  return w;
}

}  // namespace confine
