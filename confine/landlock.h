// Landlock with no rules at all: no file may be opened, and where the kernel knows it, no TCP
// port bound or connected to. Descriptors already open keep working.
#pragma once

namespace confine {

// The Landlock ABI the running kernel offers; 0 when it offers none (no Landlock built in, or
// turned off at boot, or refused by whoever filters our calls).
int LandlockAbi() noexcept;

// Restricts the calling thread, and the threads it starts later, to no file system and no TCP
// at all. Needs no_new_privs (or CAP_SYS_ADMIN). False, with nothing changed, where Landlock
// cannot be had.
bool Landlock() noexcept;

}  // namespace confine
