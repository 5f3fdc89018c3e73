/*
 * Puts the calling process into a fresh network namespace and raises its loopback, which starts
 * out down there. Root unshares directly; any other user goes through a user namespace, whose
 * capabilities are needed to raise the interface and are given up last. Each step runs only if the
 * one before it succeeded, and the first failure leaves its text in `why`. Nothing is undone on
 * failure, so the process may by then already be in the new namespace.
 */
#include "private_network.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hwstest {

namespace {

std::string failed(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Writes `text` to the file `path` whole.
bool writeFile(const char* path, const std::string& text, std::string& why) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        why = failed(path);
        return false;
    }
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    const bool whole = wrote == static_cast<ssize_t>(text.size());
    // `why` is filled before close(), which may change errno.
    if (!whole)
        why = failed(path);
    ::close(fd);
    return whole;
}

// A user namespace in which this process is the user and group it was, with a network
// namespace that it may configure.
bool enterUserNamespace(std::string& why) {
    // Both ids are read before unshare(): afterwards they show as the overflow id until the maps
    // are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        why = failed("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
        return false;
    }
    // An unprivileged process may write gid_map only once setgroups is denied. A map line is
    // inside id, outside id, count: uid 1000 gives "1000 1000 1".
    return writeFile("/proc/self/setgroups", "deny", why) &&
           writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1",
                     why) &&
           writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1",
                     why);
}

bool bringLoopbackUp(std::string& why) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = failed("socket");
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        // SIOCSIFFLAGS sets the flags as a whole, so IFF_UP is added to those just read.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!up)
        why = failed("bringing lo up");
    ::close(fd);
    return up;
}

// The capabilities that the new user namespace gave: a test runs with the rights its user has.
bool dropCapabilities(std::string& why) {
    // Version 3 spreads each capability set over two 32-bit words, hence the array; zeros clear
    // the effective, permitted and inheritable sets. Pid 0 is the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) {
        why = failed("capset");
        return false;
    }
    return true;
}

}  // namespace

bool enterPrivateNetwork(std::string& why) {
    const bool root = ::geteuid() == 0;
    if (root ? ::unshare(CLONE_NEWNET) != 0 : !enterUserNamespace(why)) {
        // enterUserNamespace() has already filled `why` on its own path.
        if (root)
            why = failed("unshare(CLONE_NEWNET)");
        return false;
    }
    return bringLoopbackUp(why) && (root || dropCapabilities(why));
}

std::string skippedWithoutPrivateNetwork(const std::string& why) {
    return "skipped: no private network namespace can be made here (" + why +
           "); the tests that use port 8877 do not run on this host's own loopback";
}

}  // namespace hwstest
