// A new program's use of the library through hwsclient::Client: connect with a 2-second
// deadline per call, ask for the lists and the version, pass a command through to a power
// assembly, and print what went wrong when something does.
//
//   hws-example-client [HOST [PORT [VPORT]]]
#include <hwsclient/client.h>

#include <cstdio>
#include <cstdlib>

#include "hs_constants.h"

namespace {

void dump(const char* what, const std::vector<std::uint8_t>& data) {
    std::printf("%s: %zu bytes:", what, data.size());
    for (size_t i = 0; i < data.size() && i < 32; ++i) std::printf(" %02x", data[i]);
    std::printf("%s\n", data.size() > 32 ? " ..." : "");
}

void report(const char* what, const hwsclient::Error& error) {
    std::fprintf(stderr, "%s: %s (%d): %s\n", what, error.name(), error.code(),
                 error.message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    hwsclient::Options options;
    if (argc > 1)
        options.host = argv[1];
    if (argc > 2)
        options.port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 0));
    const auto vport =
        static_cast<std::uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 0) : 0x100);
    options.connect_timeout = std::chrono::seconds(2);
    options.timeout = std::chrono::seconds(2);

    auto connected = hwsclient::Client::connect(options);
    if (!connected) {
        report("connect", connected.error());
        return 1;
    }
    hwsclient::Client& hws = connected.value();

    // The answers are the caller's own vectors; an empty one is an empty reply. After a
    // failure the client connects again by itself on its next call.
    auto list = hws.bpaList();
    if (list)
        dump("BPA list", list.value());
    else
        report("BPA list", list.error());

    auto version = hws.query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE);
    if (version)
        dump("version", version.value());
    else
        report("version", version.error());

    hwsclient::PassThru command;
    command.port = vport;
    command.command = {0x01, 0x02};
    auto reply = hws.passThrough(command);
    if (!reply) {
        report("pass-through", reply.error());
        return 1;
    }
    std::printf("pass-through status %d\n", reply.value().status);
    dump("answer", reply.value().data);
    return 0;
}
