// A caller's use of the library: connect, ask for the lists and the version, pass a command
// through to a power assembly, and handle failures.
//
//   hws-example-query [VPORT]
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "HwServrComm.h"
#include "hs_constants.h"

namespace {

void dump(const char* what, const unsigned char* data, unsigned long length) {
    std::printf("%s: %lu bytes:", what, length);
    for (unsigned long i = 0; i < length && i < 32; ++i) std::printf(" %02x", data[i]);
    std::printf("%s\n", length > 32 ? " ..." : "");
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned long vport = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 0x100;

    // Construction connects; it throws the result code when it cannot.
    std::unique_ptr<HwServrComm> hws;
    try {
        hws = std::make_unique<HwServrComm>();
    } catch (int rc) {
        std::fprintf(stderr, "no hardware server (result %d)\n", rc);
        return 1;
    }

    int rc = 0;
    unsigned char* list = hws->retriveBpaList(&rc);
    if (rc != 0) {
        // A failure: null with a non-zero code. A rejected answer may leave bytes unread on
        // the connection, so start again on a new instance.
        std::fprintf(stderr, "BPA list failed with %d\n", rc);
        hws = std::make_unique<HwServrComm>();
    } else if (list == nullptr) {
        std::printf("BPA list: empty\n");  // an empty reply: null with result 0
    } else {
        // The buffer belongs to the instance and lives until its next query: use it now.
        dump("BPA list", list, hws->getPayloadLength());
    }

    unsigned char* version =
        hws->retriveHSQuery(&rc, QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE,
                            QUERY_VERSION_FAILURE, nullptr, 0);
    if (rc == 0 && version) dump("version", version, hws->getPayloadLength());

    // A pass-through returns the answer data and the assembly's status byte through rc.
    unsigned char command[] = {0x01, 0x02};
    unsigned char* answer = hws->retriveBpaPassThruCmd(&rc, vport, 0, true, command,
                                                       sizeof command, false, false);
    if (answer == nullptr) {
        std::fprintf(stderr, "pass-through to 0x%lx failed with %d\n", vport, rc);
        return 1;
    }
    std::printf("pass-through status %d\n", rc);
    dump("answer", answer, hws->getPayloadLength() - 2);
    return 0;
}
