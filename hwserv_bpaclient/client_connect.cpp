// Resolving the Client's host and connecting to it, both bounded by the connect deadline.
#include "client_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "hwsclient/engine.h"
#include "result_codes.h"

namespace hws {

namespace {

using hwsclient::Engine;
using hwsclient::Error;
using hwsclient::Result;

// One resolver entry copied out of the addrinfo list, so the list can be freed before any
// connecting starts. `length` is the size the resolver gave for this family, and it is what
// connect and getnameinfo are told, not the size of `storage`.
struct Address {
    sockaddr_storage storage;
    socklen_t length;
    int family;
};

std::vector<Address> addressesOf(const addrinfo* list) {
    std::vector<Address> addresses;
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        // A longer entry is skipped, since the copy below would write past the end of `storage`.
        if (entry->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Address address{};
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        address.family = entry->ai_family;
        addresses.push_back(address);
    }
    return addresses;
}

// A name lookup on a thread of its own, which the caller stops waiting for at its deadline:
// the resolver itself cannot be told to give up. A lookup left behind ends by itself and frees
// what it found.
struct Lookup {
    // Guards the three fields below while the worker may still be writing them.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int rc = 0;
    addrinfo* result = nullptr;
    // Runs when the last shared_ptr goes. After a timeout that can be the worker's own copy, long
    // after the caller has returned.
    ~Lookup() {
        if (result)
            freeaddrinfo(result);
    }

    void run(const std::string& host, const std::string& service) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        // The lookup runs before the mutex is taken. Held during it, the mutex would keep the
        // waiting caller from waking at its deadline, because wait_until must lock it again to
        // return.
        const int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        std::lock_guard<std::mutex> lock(mutex);
        rc = code;
        result = found;
        done = true;
        finished.notify_all();
    }
};

Result<std::vector<Address>> resolveName(const std::string& host, uint16_t port, Deadline deadline,
                                         std::chrono::milliseconds timeout) {
    const std::string service = std::to_string(port);
    // Shared by this call and the worker, so neither can free it while the other still uses it.
    auto lookup = std::make_shared<Lookup>();
    // Without a limit, or without a thread to be had, the lookup takes the time it takes.
    bool waited = false;
    if (deadline != NO_DEADLINE) {
        try {
            // The lambda holds copies of the pointer and both strings, because a detached worker
            // can outlive this call and its arguments. If no thread can be started, the
            // constructor throws system_error, `waited` stays false and the lookup runs on this
            // thread below.
            std::thread worker([lookup, host, service] { lookup->run(host, service); });
            std::unique_lock<std::mutex> lock(lookup->mutex);
            // The predicate covers a lookup that finished before the wait began, as well as
            // spurious wakeups. The result is false when `done` is still unset at the deadline.
            if (!lookup->finished.wait_until(lock, deadline, [&] { return lookup->done; })) {
                lock.unlock();
                // Joining would wait for the resolver after all, and destroying a thread neither
                // joined nor detached ends the process.
                worker.detach();
                return Engine::resolveTimedOut(host, timeout);
            }
            lock.unlock();
            // Once joined, the worker writes nothing more, so `rc` and `result` are read below
            // without the mutex.
            worker.join();
            waited = true;
        } catch (const std::system_error&) {
        }
    }
    if (!waited)
        lookup->run(host, service);
    if (lookup->rc != 0)
        return Engine::resolveFailed(host, gai_strerror(lookup->rc));
    std::vector<Address> addresses = addressesOf(lookup->result);
    if (addresses.empty())
        return Engine::resolveFailed(host, "no address");
    return addresses;
}

Result<std::vector<Address>> resolve(const std::string& host, uint16_t port, Deadline deadline,
                                     std::chrono::milliseconds timeout) {
    // A literal address is converted on the spot; only names go to the resolver.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
        std::vector<Address> addresses;
        // Growing the vector can throw, and `list` has no owner that would free it.
        try {
            addresses = addressesOf(list);
        } catch (...) {
            freeaddrinfo(list);
            throw;
        }
        freeaddrinfo(list);
        return addresses;
    }
    return resolveName(host, port, deadline, timeout);
}

// Gives the address actually tried, so that errors tell apart several addresses of one host. The
// numeric flags avoid a reverse lookup, which could block beyond the deadline.
std::string numericText(const Address& address) {
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    getnameinfo(reinterpret_cast<const sockaddr*>(&address.storage), address.length, host,
                sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    return endpointText(host, static_cast<uint16_t>(std::atoi(service)));
}

// Connects one socket to `address` by `deadline`: the socket, or -1 with `*error` set.
int connectOne(const Address& address, Deadline deadline, std::chrono::milliseconds timeout,
               Error* error) {
    const std::string peer = numericText(address);
    // Non-blocking, so that connect returns at once and the waiting is done in waitFor, which
    // takes the deadline.
    const int fd = socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = Engine::connectFailed(peer, errno);
        return -1;
    }
    const int rc =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    int failure = rc == 0 ? 0 : errno;
    if (failure == EINPROGRESS) {
        int ready;
        do {
            // A signal restarts the wait with the same absolute deadline, so interruptions do not
            // lengthen it.
            ready = waitFor(fd, POLLOUT, deadline);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            close(fd);
            *error = Engine::connectTimedOut(peer, timeout);
            return -1;
        }
        socklen_t size = sizeof failure;
        // A writable socket may still have failed to connect. SO_ERROR holds the outcome, which
        // replaces EINPROGRESS in `failure`: 0 when connected, else an errno such as ECONNREFUSED.
        if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0)
            failure = errno;
    }
    if (failure == 0) {
        const int on = 1;
        const int flags = fcntl(fd, F_GETFL);
        // The caller is promised blocking mode, so O_NONBLOCK alone is cleared and the other flags
        // stay. A connected socket that cannot be set up this way is closed and reported as a
        // failed connect.
        if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
            return fd;
        failure = errno;
    }
    close(fd);
    *error = Engine::connectFailed(peer, failure);
    return -1;
}

}  // namespace

std::string endpointText(const std::string& host, uint16_t port) {
    // A colon marks an IPv6 literal, whose own colons would run into the port: "::1" with 8877
    // gives "[::1]:8877", "localhost" gives "localhost:8877".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<int> connectSocket(const std::string& host, uint16_t port, Deadline deadline,
                          std::chrono::milliseconds timeout) {
    Result<std::vector<Address>> addresses = resolve(host, port, deadline, timeout);
    if (!addresses)
        return addresses.error();
    // Stands if the list is empty; otherwise each failed attempt overwrites it.
    Error last = Engine::noAddress(host, port);
    // Each address in the resolver's order; the last one's error is the answer.
    for (const Address& address : addresses.value()) {
        const int fd = connectOne(address, deadline, timeout, &last);
        if (fd >= 0)
            return fd;
        // The attempts share one deadline, so once it has passed the remaining addresses have no
        // time left. A refused connection has another code and lets the loop go on.
        if (last.code() == HWS_RC_TIMED_OUT)
            break;
    }
    return last;
}

}  // namespace hws
