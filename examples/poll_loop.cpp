// hwsclient::Engine driven by a program's own event loop, here plain poll(2): the way for a
// program whose loop is not standalone Asio (Boost.Asio's, a GUI's, libevent's). It connects
// with the blocking Client's connect, then asks for the list of power assemblies and the
// version three times, all four written ahead of their answers only as the engine's window
// allows (one at a time, what any hardware server takes), each within 2 s.
//
//   hws-example-poll-loop [HOST [PORT]]
#include <hwsclient/client.h>
#include <hwsclient/engine.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    using Clock = hwsclient::Engine::Clock;
    hwsclient::Options options;
    if (argc > 1)
        options.host = argv[1];
    if (argc > 2)
        options.port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 0));
    options.connect_timeout = std::chrono::seconds(2);

    auto client = hwsclient::Client::connect(options);
    if (!client) {
        std::fprintf(stderr, "connect: %s (%d): %s\n", client.error().name(), client.error().code(),
                     client.error().message().c_str());
        return 1;
    }
    const int fd = client.value().nativeHandle();

    hwsclient::Engine engine(/*max_in_flight=*/1);
    engine.connected();
    const int calls = 4;
    for (int i = 0; i < calls; ++i)
        engine.submit(i == 0 ? hwsclient::Request::bpaList()
                             : hwsclient::Request::query(29, 30, 31),  // the version
                      std::chrono::seconds(2), Clock::now());

    int done = 0, failures = 0;
    while (done < calls && engine.open()) {
        const auto [out, pending] = engine.output();
        pollfd watch{fd, static_cast<short>(POLLIN | (pending > 0 ? POLLOUT : 0)), 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            engine.nextDeadline() - Clock::now());
        const int wait = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60000));
        if (poll(&watch, 1, wait) < 0 && errno != EINTR)
            break;
        if ((watch.revents & POLLOUT) != 0) {
            const ssize_t sent = send(fd, out, pending, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0)
                engine.written(static_cast<std::size_t>(sent));
        }
        if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const auto [room, free] = engine.input();
            const ssize_t got = recv(fd, room, free, MSG_DONTWAIT);
            if (got > 0)
                engine.received(static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                engine.disconnect(
                    hwsclient::Error(static_cast<int>(hwsclient::Errc::connection_closed),
                                     "connection closed by the server"));
        }
        engine.tick(Clock::now());
        while (auto completion = engine.completed()) {
            ++done;
            const auto& result = completion->result;
            if (result) {
                std::printf("call %llu: %zu bytes\n",
                            static_cast<unsigned long long>(completion->ticket),
                            result.value().data.size());
            } else {
                std::printf(
                    "call %llu: %s (%d): %s\n", static_cast<unsigned long long>(completion->ticket),
                    result.error().name(), result.error().code(), result.error().message().c_str());
                ++failures;
            }
        }
    }
    if (done < calls)
        std::printf("%d calls not done: the connection ended\n", calls - done);
    return done == calls && failures == 0 ? 0 : 1;
}
