#!/usr/bin/env python3
"""Runs a command under the seccomp filter that dist/pricelist.service asks systemd for, so the
program can be tried inside it on a machine where systemd is not the init (a container, CI).

Usage: tools/seccomp-exec.py ALLOWED COMMAND [ARG]...

ALLOWED is a file of system call names, as tools/check-sandbox.sh expands them from the unit's
SystemCallFilter= lines. Like the unit (SystemCallErrorNumber=EPERM), any other call fails with
EPERM; like RestrictAddressFamilies=AF_INET, socket() for any other family fails with
EAFNOSUPPORT; like SystemCallArchitectures=native, a call through another ABI kills the process.
x86-64 only. The caller must have set no_new_privs (setpriv --no-new-privs) or be root.
"""
import ctypes
import errno
import os
import re
import socket
import struct
import sys

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_KILL_PROCESS = 0x80000000
SECCOMP_RET_ERRNO = 0x00050000
SECCOMP_RET_ALLOW = 0x7FFF0000
AUDIT_ARCH_X86_64 = 0xC000003E
X32_SYSCALL_BIT = 0x40000000
# Classic BPF opcodes, and where struct seccomp_data keeps each field.
LD_ABS_W = 0x20
JEQ_K = 0x15
JGE_K = 0x35
RET_K = 0x06
NR, ARCH, ARG0 = 0, 4, 16
UNISTD = "/usr/include/x86_64-linux-gnu/asm/unistd_64.h"


def fail(why):
    sys.stderr.write("seccomp-exec: %s\n" % why)
    sys.exit(125)


def numbers():
    """System call numbers by name, from the kernel headers the build already needs."""
    table = {}
    with open(UNISTD) as f:
        for line in f:
            m = re.match(r"#define __NR_(\w+)\s+(\d+)", line)
            if m:
                table[m.group(1)] = int(m.group(2))
    return table


def program(allowed):
    ins = []

    def op(code, k, jt=0, jf=0):
        ins.append(struct.pack("HBBI", code, jt, jf, k))

    op(LD_ABS_W, ARCH)
    op(JEQ_K, AUDIT_ARCH_X86_64, 1, 0)
    op(RET_K, SECCOMP_RET_KILL_PROCESS)
    op(LD_ABS_W, NR)
    op(JGE_K, X32_SYSCALL_BIT, 0, 1)
    op(RET_K, SECCOMP_RET_KILL_PROCESS)
    # socket() is checked on its first argument, the family (the low word of a 64-bit slot).
    op(JEQ_K, allowed.pop("socket"), 0, 4)
    op(LD_ABS_W, ARG0)
    op(JEQ_K, socket.AF_INET, 0, 1)
    op(RET_K, SECCOMP_RET_ALLOW)
    op(RET_K, SECCOMP_RET_ERRNO | errno.EAFNOSUPPORT)
    # One compare and one return per call keeps every jump short (they are 8 bits).
    for nr in sorted(set(allowed.values())):
        op(JEQ_K, nr, 0, 1)
        op(RET_K, SECCOMP_RET_ALLOW)
    op(RET_K, SECCOMP_RET_ERRNO | errno.EPERM)
    return b"".join(ins), len(ins)


def main():
    if len(sys.argv) < 3:
        fail("usage: seccomp-exec.py ALLOWED COMMAND [ARG]...")
    if os.uname().machine != "x86_64":
        fail("only x86-64 is supported")
    table = numbers()
    with open(sys.argv[1]) as f:
        names = f.read().split()
    # Names of other ABIs (setuid32, ...) and calls this kernel lacks have no number here.
    allowed = {n: table[n] for n in names if n in table}
    if "socket" not in allowed or "execve" not in allowed:
        fail("%s allows no socket() or execve(): not a filter for this program" % sys.argv[1])
    code, count = program(allowed)
    buf = ctypes.create_string_buffer(code, len(code))

    class fprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    prog = fprog(count, ctypes.addressof(buf))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong,
                           ctypes.c_ulong]
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0:
        fail("PR_SET_NO_NEW_PRIVS: " + os.strerror(ctypes.get_errno()))
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(prog), 0, 0) != 0:
        fail("PR_SET_SECCOMP: " + os.strerror(ctypes.get_errno()))
    try:
        os.execv(sys.argv[2], sys.argv[2:])
    except OSError as e:
        fail("%s: %s" % (sys.argv[2], e.strerror))


main()
