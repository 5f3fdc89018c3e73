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
#include <cstring>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

namespace hws {

namespace {

using hwsclient::Error;
using hwsclient::Result;

struct Address {
    sockaddr_storage storage;
    socklen_t length;
    int family;
};

Error timedOut(const std::string& what, std::chrono::milliseconds timeout) {
    return Error(1206, what + ": no answer within " + std::to_string(timeout.count()) + " ms");
}

std::vector<Address> addressesOf(const addrinfo* list) {
    std::vector<Address> addresses;
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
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

// A name lookup of the resolver's own threads, which the caller stops waiting for at its
// deadline. One that can no longer be cancelled is left to a thread of its own, which frees
// it when the resolver is done with it.
struct Lookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};

    static void finish(Lookup* lookup) {
        const gaicb* list[1] = {&lookup->request};
        while (gai_error(&lookup->request) == EAI_INPROGRESS) gai_suspend(list, 1, nullptr);
        if (lookup->request.ar_result)
            freeaddrinfo(lookup->request.ar_result);
        delete lookup;
    }
};

Result<std::vector<Address>> resolveName(const std::string& host, uint16_t port, Deadline deadline,
                                         std::chrono::milliseconds timeout) {
    const std::string what = "resolve \"" + host + "\"";
    Lookup* lookup = new Lookup;
    lookup->host = host;
    lookup->service = std::to_string(port);
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->hints.ai_flags = AI_NUMERICSERV;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* list[1] = {&lookup->request};
    if (const int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr)) {
        delete lookup;
        return Error(1200, what + ": " + gai_strerror(rc));
    }
    while (gai_error(&lookup->request) == EAI_INPROGRESS) {
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            if (gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
                try {
                    std::thread(Lookup::finish, lookup).detach();
                } catch (...) {
                    // Without a thread the lookup's few bytes stay behind.
                }
            } else {
                Lookup::finish(lookup);
            }
            return timedOut(what, timeout);
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(ns / 1000000000),
                            static_cast<long>(ns % 1000000000)};
        gai_suspend(list, 1, &wait);
    }
    const int rc = gai_error(&lookup->request);
    if (rc != 0) {
        Lookup::finish(lookup);
        return Error(1200, what + ": " + gai_strerror(rc));
    }
    std::vector<Address> addresses;
    try {
        addresses = addressesOf(lookup->request.ar_result);
    } catch (...) {
        Lookup::finish(lookup);
        throw;
    }
    Lookup::finish(lookup);
    if (addresses.empty())
        return Error(1200, what + ": no address");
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
    const std::string what = "connect to " + numericText(address);
    const int fd = socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = Error(1201, what + ": " + strerror(errno));
        return -1;
    }
    const int rc =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    int failure = rc == 0 ? 0 : errno;
    if (failure == EINPROGRESS) {
        int ready;
        do {
            ready = waitFor(fd, POLLOUT, deadline);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            close(fd);
            *error = timedOut(what, timeout);
            return -1;
        }
        socklen_t size = sizeof failure;
        if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0)
            failure = errno;
    }
    if (failure == 0) {
        const int on = 1;
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
            return fd;
        failure = errno;
    }
    close(fd);
    *error = Error(1201, what + ": " + strerror(failure));
    return -1;
}

}  // namespace

std::string endpointText(const std::string& host, uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<int> connectSocket(const std::string& host, uint16_t port, Deadline deadline,
                          std::chrono::milliseconds timeout) {
    Result<std::vector<Address>> addresses = resolve(host, port, deadline, timeout);
    if (!addresses)
        return addresses.error();
    Error last(1201, "connect to " + endpointText(host, port) + ": no address");
    // Each address in the resolver's order; the last one's error is the answer.
    for (const Address& address : addresses.value()) {
        const int fd = connectOne(address, deadline, timeout, &last);
        if (fd >= 0)
            return fd;
        if (last.code() == 1206)
            break;
    }
    return last;
}

}  // namespace hws
