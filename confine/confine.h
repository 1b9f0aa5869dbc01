// The walls a process puts up around itself once it has everything it needs from the system: a
// seccomp filter that allows only the calls of confine/calls.h, and Landlock with no file
// system. It knows nothing of what the process serves.
#pragma once

namespace confine {

// Whether this build confines itself at all. Not for an architecture without a filter here, nor
// in a sanitizer build, whose run-time makes calls of its own (reading /proc, starting a
// symbolizer) that no list of ours would foresee.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

#if (defined(__x86_64__) || defined(__AARCH64EL__)) && !defined(__ILP32__)
inline constexpr bool kBuilt = !kSanitized;
#else
inline constexpr bool kBuilt = false;
#endif

// What Apply put in place.
struct walls {
  bool filter = false;    // the seccomp filter, and no_new_privs with it
  bool landlock = false;  // no file system (and no TCP bind or connect from ABI 4)
};

// Sets no_new_privs, restricts the process with Landlock where the kernel offers it, and installs
// the seccomp filter. For a single-threaded process: Landlock binds only the calling thread and
// the threads it starts later. Changes nothing, and says so, where the filter cannot be had: this
// build does not confine, or the kernel (or the emulator standing in for it, as qemu-user does)
// takes no seccomp filters, or a filter around the process refuses seccomp itself. Never throws,
// never logs.
walls Apply() noexcept;

}  // namespace confine
