// zrsignal: process signal handlers for the programs' stop signals (SIGINT, SIGTERM).
// Threads: install and restore from one thread during start-up and tear-down; the handler may
//   run on any thread of the process and must be async-signal-safe (it may only store a flag
//   and write to a descriptor).
// Ownership: the previous disposition of each signal is kept until zrsignal__restore.
// Errors: -6 (ZR_EINVAL) a signal number out of range or no handler; else a mapped errno.
// Why SA_RESTART: the handler only wakes a loop; other threads' blocking calls simply go on.
#pragma once

typedef void (*zrsignal_fn)(int signal);

// Installs `handler` for `signal`; the disposition it replaces is kept for zrsignal__restore.
int zrsignal__install(int signal, zrsignal_fn handler);
// Puts back the disposition kept by the last install of `signal` (none kept: the default). 0.
int zrsignal__restore(int signal);
