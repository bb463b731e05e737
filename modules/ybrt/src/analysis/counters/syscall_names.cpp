/*
 * Turns a Linux system-call number into its name by table lookup. The assigned numbers lie in
 * three dense runs, each stored as an array whose index is the number minus the start of the run.
 * syscall_name() tries the runs in ascending order, and a number in a gap between them, past the
 * last one or on an empty entry becomes "UNKNOWN". The position of a name is its number, so a name
 * left out or added in the middle shifts all that follow it.
 */
#include <array>
#include <cstdint>
#include <string_view>

#include "ybrt/analysis/counters/syscall_tracker.h"

namespace corlith::ybrt::counters {
namespace {

// The generic system-call table of Linux (asm-generic/unistd.h), which
// AArch64 uses, in three runs of numbers; an empty name is unassigned.

// 0 to 244 (244 is the first number reserved for architecture calls).
constexpr std::array<std::string_view, 245> first_run = {
    "io_setup", "io_destroy", "io_submit", "io_cancel", "io_getevents", "setxattr", "lsetxattr", "fsetxattr",
    "getxattr", "lgetxattr", "fgetxattr", "listxattr", "llistxattr", "flistxattr", "removexattr",
    "lremovexattr", "fremovexattr", "getcwd", "lookup_dcookie", "eventfd2", "epoll_create1", "epoll_ctl",
    "epoll_pwait", "dup", "dup3", "fcntl", "inotify_init1", "inotify_add_watch", "inotify_rm_watch", "ioctl",
    "ioprio_set", "ioprio_get", "flock", "mknodat", "mkdirat", "unlinkat", "symlinkat", "linkat", "renameat",
    "umount2", "mount", "pivot_root", "nfsservctl", "statfs", "fstatfs", "truncate", "ftruncate", "fallocate",
    "faccessat", "chdir", "fchdir", "chroot", "fchmod", "fchmodat", "fchownat", "fchown", "openat", "close",
    "vhangup", "pipe2", "quotactl", "getdents64", "lseek", "read", "write", "readv", "writev", "pread64",
    "pwrite64", "preadv", "pwritev", "sendfile", "pselect6", "ppoll", "signalfd4", "vmsplice", "splice", "tee",
    "readlinkat", "newfstatat", "fstat", "sync", "fsync", "fdatasync", "sync_file_range", "timerfd_create",
    "timerfd_settime", "timerfd_gettime", "utimensat", "acct", "capget", "capset", "personality", "exit",
    "exit_group", "waitid", "set_tid_address", "unshare", "futex", "set_robust_list", "get_robust_list",
    "nanosleep", "getitimer", "setitimer", "kexec_load", "init_module", "delete_module", "timer_create",
    "timer_gettime", "timer_getoverrun", "timer_settime", "timer_delete", "clock_settime", "clock_gettime",
    "clock_getres", "clock_nanosleep", "syslog", "ptrace", "sched_setparam", "sched_setscheduler",
    "sched_getscheduler", "sched_getparam", "sched_setaffinity", "sched_getaffinity", "sched_yield",
    "sched_get_priority_max", "sched_get_priority_min", "sched_rr_get_interval", "restart_syscall", "kill",
    "tkill", "tgkill", "sigaltstack", "rt_sigsuspend", "rt_sigaction", "rt_sigprocmask", "rt_sigpending",
    "rt_sigtimedwait", "rt_sigqueueinfo", "rt_sigreturn", "setpriority", "getpriority", "reboot", "setregid",
    "setgid", "setreuid", "setuid", "setresuid", "getresuid", "setresgid", "getresgid", "setfsuid", "setfsgid",
    "times", "setpgid", "getpgid", "getsid", "setsid", "getgroups", "setgroups", "uname", "sethostname",
    "setdomainname", "getrlimit", "setrlimit", "getrusage", "umask", "prctl", "getcpu", "gettimeofday",
    "settimeofday", "adjtimex", "getpid", "getppid", "getuid", "geteuid", "getgid", "getegid", "gettid",
    "sysinfo", "mq_open", "mq_unlink", "mq_timedsend", "mq_timedreceive", "mq_notify", "mq_getsetattr",
    "msgget", "msgctl", "msgrcv", "msgsnd", "semget", "semctl", "semtimedop", "semop", "shmget", "shmctl",
    "shmat", "shmdt", "socket", "socketpair", "bind", "listen", "accept", "connect", "getsockname",
    "getpeername", "sendto", "recvfrom", "setsockopt", "getsockopt", "shutdown", "sendmsg", "recvmsg",
    "readahead", "brk", "munmap", "mremap", "add_key", "request_key", "keyctl", "clone", "execve", "mmap",
    "fadvise64", "swapon", "swapoff", "mprotect", "msync", "mlock", "munlock", "mlockall", "munlockall",
    "mincore", "madvise", "remap_file_pages", "mbind", "get_mempolicy", "set_mempolicy", "migrate_pages",
    "move_pages", "rt_tgsigqueueinfo", "perf_event_open", "accept4", "recvmmsg", "arch_specific_syscall",
};

// 260 to 294.
constexpr std::uint32_t second_run_start = 260;
// The entry at index i names number 260 + i, so "wait4" is 260 and "kexec_file_load", at index 34,
// is 294. The numbers 245 to 259 before this run have no entry in any table. The declared size has
// to match the list: too many names do not compile, while too few leave empty entries at the end
// that read as "UNKNOWN".
constexpr std::array<std::string_view, 35> second_run = {
    "wait4", "prlimit64", "fanotify_init", "fanotify_mark", "name_to_handle_at", "open_by_handle_at",
    "clock_adjtime", "syncfs", "setns", "sendmmsg", "process_vm_readv", "process_vm_writev", "kcmp",
    "finit_module", "sched_setattr", "sched_getattr", "renameat2", "seccomp", "getrandom", "memfd_create",
    "bpf", "execveat", "userfaultfd", "membarrier", "mlock2", "copy_file_range", "preadv2", "pwritev2",
    "pkey_mprotect", "pkey_alloc", "pkey_free", "statx", "io_pgetevents", "rseq", "kexec_file_load",
};

// 403 to 456: from 403 to 423 the 64-bit time calls of 32-bit systems.
constexpr std::uint32_t third_run_start = 403;
// The empty string at index 12 holds the place of number 415; without it every later name would
// move down by one. Appending a name for 457 also means raising the array size to 55.
constexpr std::array<std::string_view, 54> third_run = {
    "clock_gettime64", "clock_settime64", "clock_adjtime64", "clock_getres_time64", "clock_nanosleep_time64",
    "timer_gettime64", "timer_settime64", "timerfd_gettime64", "timerfd_settime64", "utimensat_time64",
    "pselect6_time64", "ppoll_time64", "", "io_pgetevents_time64", "recvmmsg_time64", "mq_timedsend_time64",
    "mq_timedreceive_time64", "semtimedop_time64", "rt_sigtimedwait_time64", "futex_time64",
    "sched_rr_get_interval_time64", "pidfd_send_signal", "io_uring_setup", "io_uring_enter",
    "io_uring_register", "open_tree", "move_mount", "fsopen", "fsconfig", "fsmount", "fspick", "pidfd_open",
    "clone3", "close_range", "openat2", "pidfd_getfd", "faccessat2", "process_madvise", "epoll_pwait2",
    "mount_setattr", "quotactl_fd", "landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self",
    "memfd_secret", "process_mrelease", "futex_waitv", "set_mempolicy_home_node", "cachestat", "fchmodat2",
    "map_shadow_stack", "futex_wake", "futex_wait", "futex_requeue",
};

// Shared by gaps and empty entries, so a caller cannot tell the two apart.
constexpr std::string_view unknown = "UNKNOWN";

// Handles unassigned numbers inside a run, which pass the range check but have no name, such as
// 415.
constexpr std::string_view name_or_unknown(std::string_view name) noexcept { return name.empty() ? unknown : name; }

}  // namespace

// Accepts every 32-bit value and never throws, since each index is checked before use. The
// returned view refers to a string literal, so it stays valid for the whole program and the caller
// has nothing to release.
std::string_view syscall_name(std::uint32_t number) noexcept {
    // The first run starts at 0, so the number is the index. Number 244 is inside the run and
    // returns its placeholder name, while 245 falls through.
    if (number < first_run.size()) {
        return name_or_unknown(first_run[number]);
    }
    // The lower bound is tested first so that the unsigned subtraction cannot wrap. For 294 the
    // difference is 34, below the size of 35; for 295 it is 35, and the lookup moves on.
    if (number >= second_run_start && number - second_run_start < second_run.size()) {
        return name_or_unknown(second_run[number - second_run_start]);
    }
    // Number 456 gives index 53, the last of 54 entries; 402 fails the lower bound.
    if (number >= third_run_start && number - third_run_start < third_run.size()) {
        return name_or_unknown(third_run[number - third_run_start]);
    }
    // This is also where the tracker's marker for an unknown number, 512, ends up: its distance
    // from 403 is 109, well past the third run.
    return unknown;
}

}  // namespace corlith::ybrt::counters
