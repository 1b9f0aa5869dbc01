// Landlock through its raw system calls, with the structure and rights spelt out here: the C
// library has no wrappers, and the headers of an older system lack the newer rights.
#include "confine/landlock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace confine {
namespace {

// The same numbers in every architecture's table.
#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif
#ifndef __NR_landlock_restrict_self
#define __NR_landlock_restrict_self 446
#endif

// struct landlock_ruleset_attr up to ABI 4; a kernel that knows fewer fields takes it as long as
// those it does not know are zero.
struct ruleset_attr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
};

constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;

// The file-system rights by the ABI that brought them: 1 has bits 0-12 (execute to make_sym),
// 2 adds refer (13), 3 truncate (14), 5 ioctl_dev (15). A kernel refuses bits it does not know,
// so a newer ABI than these gets the newest set known here.
std::uint64_t FileRights(int abi) {
  int bits = abi >= 5 ? 16 : abi >= 3 ? 15 : abi == 2 ? 14 : 13;
  return (std::uint64_t{1} << bits) - 1;
}

// ABI 4: bind_tcp (bit 0) and connect_tcp (bit 1).
constexpr std::uint64_t kNetRights = 0x3;

}  // namespace

int LandlockAbi() noexcept {
  long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

bool Landlock() noexcept {
  int abi = LandlockAbi();
  if (abi == 0) return false;
  ruleset_attr attr;
  attr.handled_access_fs = FileRights(abi);
  if (abi >= 4) attr.handled_access_net = kNetRights;
  // Every right handled and none granted: the ruleset denies them all, everywhere.
  long fd = ::syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return false;
  bool done = ::syscall(__NR_landlock_restrict_self, fd, 0) == 0;
  ::close(static_cast<int>(fd));
  return done;
}

}  // namespace confine
