// A new program built against an installed hwsclient, through hwsclient::Client: asks the
// hardware server at HOST:PORT (default localhost:8877) for its list of power assemblies and
// for its version, each call within 2 seconds.
//
//   hws-consumer-client [HOST [PORT]]
#include <hs_constants.h>
#include <hwsclient/client.h>
#include <hwsclient_version.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

// The Client is there since 1.1.0.
#if HWSCLIENT_VERSION < 10100
#error "hwsclient 1.1.0 or later is needed"
#endif

namespace {

// Prints one reply or what went wrong. An empty vector is an empty reply, not a failure.
bool report(const char* what, const hwsclient::Result<std::vector<std::uint8_t>>& reply) {
    if (!reply) {
        const hwsclient::Error& error = reply.error();
        std::fprintf(stderr, "%s: %d %s: %s\n", what, error.code(), error.name(),
                     error.message().c_str());
        return false;
    }
    std::printf("%s: %zu bytes: ", what, reply.value().size());
    for (const std::uint8_t byte : reply.value()) std::putchar(std::isprint(byte) ? byte : '.');
    std::putchar('\n');
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    hwsclient::Options options;
    if (argc > 1)
        options.host = argv[1];
    if (argc > 2)
        options.port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
    options.connect_timeout = std::chrono::seconds(2);
    options.timeout = std::chrono::seconds(2);
    auto client = hwsclient::Client::connect(options);
    if (!client) {
        std::fprintf(stderr, "no connection to the hardware server: %s\n",
                     client.error().message().c_str());
        return 2;
    }
    // The answers are the caller's own vectors; the Client throws nothing.
    bool ok = report("power assemblies", client.value().bpaList());
    ok = report("version", client.value().query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE,
                                                QUERY_VERSION_FAILURE)) &&
         ok;
    return ok ? 0 : 1;
}
