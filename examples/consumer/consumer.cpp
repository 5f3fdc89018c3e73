// A program built against an installed hwsclient, through the legacy face HwServrComm: asks
// the hardware server for its list of power assemblies and for its version, the way any
// caller of the library would. consumer_client.cpp does the same through hwsclient::Client.
#include <HwServrComm.h>
#include <hs_constants.h>
#include <hwsclient_version.h>

#include <cctype>
#include <cstdio>

// The calls below are all there since 1.0.0.
#if HWSCLIENT_VERSION < 10000
#error "hwsclient 1.0.0 or later is needed"
#endif

namespace {

// Prints one reply. A null reply with result 0 is an empty answer, not a failure.
bool report(const char* what, HwServrComm& hws, const unsigned char* reply, int rc) {
    if (rc != HWS_RC_OK) {
        std::fprintf(stderr, "%s: failed with result code %d\n", what, rc);
        return false;
    }
    const unsigned long length = reply ? hws.getPayloadLength() : 0;
    std::printf("%s: %lu bytes: ", what, length);
    for (unsigned long i = 0; i < length; ++i)
        std::putchar(std::isprint(reply[i]) ? reply[i] : '.');
    std::putchar('\n');
    return true;
}

}  // namespace

int main() {
    try {
        HwServrComm hws;
        int rc = 0;
        // Each reply belongs to hws and is valid only until its next query: use it first.
        unsigned char* reply = hws.retriveBpaList(&rc);
        bool ok = report("power assemblies", hws, reply, rc);
        reply = hws.retriveHSQuery(&rc, QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE,
                                   QUERY_VERSION_FAILURE, nullptr, 0);
        ok = report("version", hws, reply, rc) && ok;
        return ok ? 0 : 1;
    } catch (int rc) {
        std::fprintf(stderr, "no connection to the hardware server: result code %d\n", rc);
        return 2;
    }
}
