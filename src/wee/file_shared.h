// What the two platform files (file_posix.cc, file_win.cc) share.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "file.h"

namespace wee {

// A call interrupted by a signal is tried again, but not forever: a FUSE
// daemon that answers EINTR to everything, or a storm of signals, would
// otherwise hang the caller (and leave a promise unsettled). Up to
// kInterruptedRetries more tries, none begun once kInterruptedWait has
// passed since the first interruption; then the call fails with EINTR.
constexpr int kInterruptedRetries = 32;
constexpr std::chrono::milliseconds kInterruptedWait{100};

// Calls `call` again while it fails (a negative result) with EINTR, within
// the bounds above. Not for close, whose descriptor is gone either way.
template <typename Call>
auto retryInterrupted(Call call) {
  using Clock = std::chrono::steady_clock;
  auto result = call();
  if (!(result < 0 && errno == EINTR)) return result;
  // The clock is read only once a call was interrupted.
  const Clock::time_point deadline = Clock::now() + kInterruptedWait;
  for (int retries = 0; retries < kInterruptedRetries && Clock::now() < deadline; ++retries) {
    result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
  errno = EINTR;
  return result;
}

// Unsupported: the file system has no such locks (see openFile in file.h).
enum class LockTry { Taken, Busy, Unsupported, Failed };

// The writers' lock, as `wait` says (file.h). tryOnce() -> LockTry;
// pause(milliseconds) sleeps. Busy when the wait ran out.
template <typename TryOnce, typename Pause>
LockTry waitForLock(LockWait wait, TryOnce tryOnce, Pause pause) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kLockWait;
  std::chrono::milliseconds step = kFirstLockPause;
  for (;;) {
    const LockTry tried = tryOnce();
    if (tried != LockTry::Busy || wait == LockWait::Once) return tried;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return LockTry::Busy;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds{1};
    pause(std::min(step, left));
    step = nextLockPause(step);
  }
}

// errno names written out, for a C library that cannot name its errno
// values itself (Windows, macOS, musl, glibc before 2.32). Where two names
// share a number the first listed wins, as libuv names it: EAGAIN, not
// EWOULDBLOCK; ENOTSUP, not EOPNOTSUPP. nullptr for a number not listed.
inline const char* listedErrorName(int error) {
  struct Named {
    int error;
    const char* name;
  };
#define WEE_NAMED(name) {name, #name},
  static constexpr Named kNames[] = {
      // Every C++ library defines these (<cerrno>).
      WEE_NAMED(EAGAIN) WEE_NAMED(ENOTSUP) WEE_NAMED(E2BIG) WEE_NAMED(EACCES) WEE_NAMED(EADDRINUSE)
      WEE_NAMED(EADDRNOTAVAIL) WEE_NAMED(EAFNOSUPPORT) WEE_NAMED(EALREADY) WEE_NAMED(EBADF) WEE_NAMED(EBADMSG)
      WEE_NAMED(EBUSY) WEE_NAMED(ECANCELED) WEE_NAMED(ECHILD) WEE_NAMED(ECONNABORTED) WEE_NAMED(ECONNREFUSED)
      WEE_NAMED(ECONNRESET) WEE_NAMED(EDEADLK) WEE_NAMED(EDESTADDRREQ) WEE_NAMED(EDOM) WEE_NAMED(EEXIST)
      WEE_NAMED(EFAULT) WEE_NAMED(EFBIG) WEE_NAMED(EHOSTUNREACH) WEE_NAMED(EIDRM) WEE_NAMED(EILSEQ)
      WEE_NAMED(EINPROGRESS) WEE_NAMED(EINTR) WEE_NAMED(EINVAL) WEE_NAMED(EIO) WEE_NAMED(EISCONN)
      WEE_NAMED(EISDIR) WEE_NAMED(ELOOP) WEE_NAMED(EMFILE) WEE_NAMED(EMLINK) WEE_NAMED(EMSGSIZE)
      WEE_NAMED(ENAMETOOLONG) WEE_NAMED(ENETDOWN) WEE_NAMED(ENETRESET) WEE_NAMED(ENETUNREACH) WEE_NAMED(ENFILE)
      WEE_NAMED(ENOBUFS) WEE_NAMED(ENODATA) WEE_NAMED(ENODEV) WEE_NAMED(ENOENT) WEE_NAMED(ENOEXEC)
      WEE_NAMED(ENOLCK) WEE_NAMED(ENOLINK) WEE_NAMED(ENOMEM) WEE_NAMED(ENOMSG) WEE_NAMED(ENOPROTOOPT)
      WEE_NAMED(ENOSPC) WEE_NAMED(ENOSR) WEE_NAMED(ENOSTR) WEE_NAMED(ENOSYS) WEE_NAMED(ENOTCONN)
      WEE_NAMED(ENOTDIR) WEE_NAMED(ENOTEMPTY) WEE_NAMED(ENOTRECOVERABLE) WEE_NAMED(ENOTSOCK) WEE_NAMED(ENOTTY)
      WEE_NAMED(ENXIO) WEE_NAMED(EOPNOTSUPP) WEE_NAMED(EOVERFLOW) WEE_NAMED(EOWNERDEAD) WEE_NAMED(EPERM)
      WEE_NAMED(EPIPE) WEE_NAMED(EPROTO) WEE_NAMED(EPROTONOSUPPORT) WEE_NAMED(EPROTOTYPE) WEE_NAMED(ERANGE)
      WEE_NAMED(EROFS) WEE_NAMED(ESPIPE) WEE_NAMED(ESRCH) WEE_NAMED(ETIME) WEE_NAMED(ETIMEDOUT)
      WEE_NAMED(ETXTBSY) WEE_NAMED(EWOULDBLOCK) WEE_NAMED(EXDEV)
  // Some systems' only.
#ifdef EDQUOT
      WEE_NAMED(EDQUOT)
#endif
#ifdef ESTALE
      WEE_NAMED(ESTALE)
#endif
#ifdef EMULTIHOP
      WEE_NAMED(EMULTIHOP)
#endif
#ifdef EHOSTDOWN
      WEE_NAMED(EHOSTDOWN)
#endif
#ifdef ENOTBLK
      WEE_NAMED(ENOTBLK)
#endif
#ifdef EREMOTE
      WEE_NAMED(EREMOTE)
#endif
#ifdef EUSERS
      WEE_NAMED(EUSERS)
#endif
#ifdef ESHUTDOWN
      WEE_NAMED(ESHUTDOWN)
#endif
#ifdef ETOOMANYREFS
      WEE_NAMED(ETOOMANYREFS)
#endif
#ifdef EPFNOSUPPORT
      WEE_NAMED(EPFNOSUPPORT)
#endif
#ifdef ESOCKTNOSUPPORT
      WEE_NAMED(ESOCKTNOSUPPORT)
#endif
#ifdef EPROCLIM
      WEE_NAMED(EPROCLIM)
#endif
#ifdef EREMOTEIO
      WEE_NAMED(EREMOTEIO)
#endif
#ifdef ENOMEDIUM
      WEE_NAMED(ENOMEDIUM)
#endif
#ifdef EMEDIUMTYPE
      WEE_NAMED(EMEDIUMTYPE)
#endif
#ifdef ENONET
      WEE_NAMED(ENONET)
#endif
#ifdef ENOPKG
      WEE_NAMED(ENOPKG)
#endif
#ifdef ECOMM
      WEE_NAMED(ECOMM)
#endif
#ifdef EUCLEAN
      WEE_NAMED(EUCLEAN)
#endif
#ifdef EBADFD
      WEE_NAMED(EBADFD)
#endif
#ifdef ENOTUNIQ
      WEE_NAMED(ENOTUNIQ)
#endif
#ifdef ESTRPIPE
      WEE_NAMED(ESTRPIPE)
#endif
#ifdef ERESTART
      WEE_NAMED(ERESTART)
#endif
#ifdef ENOKEY
      WEE_NAMED(ENOKEY)
#endif
#ifdef EKEYEXPIRED
      WEE_NAMED(EKEYEXPIRED)
#endif
#ifdef EKEYREVOKED
      WEE_NAMED(EKEYREVOKED)
#endif
#ifdef EKEYREJECTED
      WEE_NAMED(EKEYREJECTED)
#endif
#ifdef ERFKILL
      WEE_NAMED(ERFKILL)
#endif
#ifdef EHWPOISON
      WEE_NAMED(EHWPOISON)
#endif
#ifdef EUNATCH
      WEE_NAMED(EUNATCH)
#endif
#ifdef ENOATTR
      WEE_NAMED(ENOATTR)
#endif
#ifdef EFTYPE
      WEE_NAMED(EFTYPE)
#endif
#ifdef EAUTH
      WEE_NAMED(EAUTH)
#endif
#ifdef ENEEDAUTH
      WEE_NAMED(ENEEDAUTH)
#endif
#ifdef EBADRPC
      WEE_NAMED(EBADRPC)
#endif
#ifdef ERPCMISMATCH
      WEE_NAMED(ERPCMISMATCH)
#endif
#ifdef EPROGUNAVAIL
      WEE_NAMED(EPROGUNAVAIL)
#endif
#ifdef EPROGMISMATCH
      WEE_NAMED(EPROGMISMATCH)
#endif
#ifdef EPROCUNAVAIL
      WEE_NAMED(EPROCUNAVAIL)
#endif
#ifdef EPWROFF
      WEE_NAMED(EPWROFF)
#endif
#ifdef EDEVERR
      WEE_NAMED(EDEVERR)
#endif
#ifdef EBADEXEC
      WEE_NAMED(EBADEXEC)
#endif
#ifdef EBADARCH
      WEE_NAMED(EBADARCH)
#endif
#ifdef ESHLIBVERS
      WEE_NAMED(ESHLIBVERS)
#endif
#ifdef EBADMACHO
      WEE_NAMED(EBADMACHO)
#endif
#ifdef ENOPOLICY
      WEE_NAMED(ENOPOLICY)
#endif
#ifdef EQFULL
      WEE_NAMED(EQFULL)
#endif
#ifdef ENOTCAPABLE
      WEE_NAMED(ENOTCAPABLE)
#endif
  };
#undef WEE_NAMED
  for (const Named& named : kNames) {
    if (named.error == error) return named.name;
  }
  return nullptr;
}

}  // namespace wee
