/*
 * Translates the host's errno values into the numbers a WASI guest knows. The two sets share names
 * but not values: on Linux EACCES is 13 while the guest's acces is 2, so a host number must pass
 * through here before it reaches a guest. Callers either hand over a number they hold or let the
 * current errno be read for them.
 */
#include "extensions/wasi/wasi_errno.h"

#include <cerrno>

namespace qv::wasi {

// Maps by symbolic name, so the result does not depend on how the host numbers its errors.
Errno errno_from_host(int host_errno) noexcept {
    using namespace errno_;
    switch (host_errno) {
    case 0: return success;
    case E2BIG: return too_big;
    case EACCES: return acces;
    case EADDRINUSE: return addrinuse;
    case EADDRNOTAVAIL: return addrnotavail;
    case EAFNOSUPPORT: return afnosupport;
    case EAGAIN: return again;
    case EALREADY: return already;
    case EBADF: return badf;
    case EBADMSG: return badmsg;
    case EBUSY: return busy;
    case ECANCELED: return canceled;
    case ECHILD: return child;
    case ECONNABORTED: return connaborted;
    case ECONNREFUSED: return connrefused;
    case ECONNRESET: return connreset;
    case EDEADLK: return deadlk;
    case EDESTADDRREQ: return destaddrreq;
    case EDOM: return dom;
    case EDQUOT: return dquot;
    case EEXIST: return exist;
    case EFAULT: return fault;
    case EFBIG: return fbig;
    case EHOSTUNREACH: return hostunreach;
    case EIDRM: return idrm;
    case EILSEQ: return ilseq;
    case EINPROGRESS: return inprogress;
    case EINTR: return intr;
    case EINVAL: return inval;
    case EIO: return io;
    case EISCONN: return isconn;
    case EISDIR: return isdir;
    case ELOOP: return loop;
    case EMFILE: return mfile;
    case EMLINK: return mlink;
    case EMSGSIZE: return msgsize;
    case EMULTIHOP: return multihop;
    case ENAMETOOLONG: return nametoolong;
    case ENETDOWN: return netdown;
    case ENETRESET: return netreset;
    case ENETUNREACH: return netunreach;
    case ENFILE: return nfile;
    case ENOBUFS: return nobufs;
    case ENODEV: return nodev;
    case ENOENT: return noent;
    case ENOEXEC: return noexec;
    case ENOLCK: return nolck;
    case ENOLINK: return nolink;
    case ENOMEM: return nomem;
    case ENOMSG: return nomsg;
    case ENOPROTOOPT: return noprotoopt;
    case ENOSPC: return nospc;
    case ENOSYS: return nosys;
    case ENOTCONN: return notconn;
    case ENOTDIR: return notdir;
    case ENOTEMPTY: return notempty;
    case ENOTRECOVERABLE: return notrecoverable;
    case ENOTSOCK: return notsock;
    // ENOTSUP has no case of its own: on Linux it equals EOPNOTSUPP, and a duplicate case label
    // would not compile.
    case EOPNOTSUPP: return notsup;
    case ENOTTY: return notty;
    case ENXIO: return nxio;
    case EOVERFLOW: return overflow;
    case EOWNERDEAD: return ownerdead;
    case EPERM: return perm;
    case EPIPE: return pipe;
    case EPROTO: return proto;
    case EPROTONOSUPPORT: return protonosupport;
    case EPROTOTYPE: return prototype;
    case ERANGE: return range;
    case EROFS: return rofs;
    case ESPIPE: return spipe;
    case ESRCH: return srch;
    case ESTALE: return stale;
    case ETIMEDOUT: return timedout;
    case ETXTBSY: return txtbsy;
    case EXDEV: return xdev;
    // A host error without a WASI counterpart still reaches the guest as a failure, never as
    // success.
    default: return io;
    }
}

// Call it straight after the failing system call, since any library call in between may overwrite
// errno.
Errno last_host_errno() noexcept { return errno_from_host(errno); }

}  // namespace qv::wasi
