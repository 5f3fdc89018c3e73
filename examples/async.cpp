// A coroutine program on hwsclient::AsyncClient: read the list of power assemblies, then poll
// every one of them at once, each poll a coroutine of its own, over up to 16 connections with
// one request in flight on each (what any hardware server takes), and print each answer as it
// comes.
//
//   hws-example-async [HOST [PORT]]
#include <hwsclient/async.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using hwsclient::AsyncClient;
using hwsclient::Reply;
using hwsclient::Request;
using hwsclient::Result;

// The virtual ports of a list's lines, "... vport=0x0101 ...".
std::vector<std::uint32_t> vportsOf(const std::vector<std::uint8_t>& list) {
    std::vector<std::uint32_t> ports;
    const std::string text(list.begin(), list.end());
    for (size_t at = text.find("vport="); at != std::string::npos; at = text.find("vport=", at + 1))
        ports.push_back(
            static_cast<std::uint32_t>(std::strtoul(text.c_str() + at + 6, nullptr, 0)));
    return ports;
}

std::string printable(const std::vector<std::uint8_t>& data) {
    std::string text;
    for (const std::uint8_t byte : data) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        text += byte >= 0x20 && byte < 0x7f ? std::string(1, static_cast<char>(byte)) : hex;
    }
    return text;
}

// Asks one assembly for its status: command 01 in the older form.
asio::awaitable<void> poll(AsyncClient& hws, std::uint32_t vport, int& failures) {
    hwsclient::PassThru command;
    command.port = vport;
    command.command = {0x01};
    const Result<Reply> reply =
        co_await hws.async_call(Request::passThrough(command), asio::use_awaitable);
    if (reply) {
        std::printf("0x%04x: status %d: %s\n", vport, reply.value().status,
                    printable(reply.value().data).c_str());
    } else {
        std::printf("0x%04x: %s (%d): %s\n", vport, reply.error().name(), reply.error().code(),
                    reply.error().message().c_str());
        ++failures;
    }
}

asio::awaitable<int> run(AsyncClient& hws) {
    const Result<Reply> list = co_await hws.async_call(Request::bpaList(), asio::use_awaitable);
    if (!list) {
        std::fprintf(stderr, "BPA list: %s (%d): %s\n", list.error().name(), list.error().code(),
                     list.error().message().c_str());
        co_return 1;
    }
    const std::vector<std::uint32_t> ports = vportsOf(list.value().data);
    std::printf("%zu power assemblies\n", ports.size());

    // Every poll at once; a timer that never expires by itself is the signal that all are done.
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
    size_t left = ports.size();
    int failures = 0;
    for (const std::uint32_t vport : ports) {
        asio::co_spawn(
            executor,
            [&, vport]() -> asio::awaitable<void> {
                co_await poll(hws, vport, failures);
                if (--left == 0)
                    all_done.cancel();
            },
            asio::detached);
    }
    if (left > 0) {
        asio::error_code cancelled;
        co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
    co_return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    hwsclient::Options options;
    if (argc > 1)
        options.host = argv[1];
    if (argc > 2)
        options.port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 0));
    options.connect_timeout = std::chrono::seconds(2);
    options.timeout = std::chrono::seconds(2);

    asio::io_context io;
    AsyncClient hws(io.get_executor(), options, {/*max_in_flight=*/1, /*connections=*/16});
    int status = 1;
    // The client keeps its connections open for more calls, reading them to notice a server
    // that closes one; close() ends that, and io.run() returns once nothing else is pending.
    asio::co_spawn(io, run(hws), [&](std::exception_ptr failure, int result) {
        status = failure ? 1 : result;
        hws.close();
    });
    io.run();
    return status;
}
