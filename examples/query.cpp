// A caller's use of the library: connect, ask for the lists and the version, pass a command
// through to a power assembly, and handle every outcome of each call: an answer, an empty
// reply, a failure answer of the hardware server, a failure of the library, and no connection,
// at the start or when starting again.
//
//   hws-example-query [VPORT]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "HwServrComm.h"
#include "hs_constants.h"

namespace {

void dump(const char* what, const unsigned char* data, unsigned long length) {
    std::printf("%s: %lu bytes:", what, length);
    for (unsigned long i = 0; i < length && i < 32; ++i) std::printf(" %02x", data[i]);
    std::printf("%s\n", length > 32 ? " ..." : "");
}

// Construction connects and throws the result code when it cannot; null then.
std::unique_ptr<HwServrComm> connect() {
    try {
        return std::make_unique<HwServrComm>();
    } catch (int rc) {
        std::fprintf(stderr, "no hardware server (result %d)\n", rc);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "no memory for a connection\n");
    }
    return nullptr;
}

// Reports a failed call and says whether the library itself failed (1202 to 1205): then the
// connection may still hold the rest of an answer, or be closed, and the instance has to be
// replaced. After a failure answer of the hardware server (its own return code, such as
// HS_BAD_VPORT) the instance stays usable.
bool libraryFailed(const char* what, int rc) {
    const bool library = rc >= HWS_RC_BAD_RESPONSE && rc <= HWS_RC_CONNECTION_CLOSED;
    std::fprintf(stderr, "%s failed with %d, %s\n", what, rc,
                 library ? "a failure of the library" : "a failure answer of the hardware server");
    return library;
}

// Destroys the instance and constructs a new one; false when that cannot connect.
bool startAgain(std::unique_ptr<HwServrComm>& hws) {
    hws.reset();
    hws = connect();
    return hws != nullptr;
}

// Prints a list or query answer: `reply` and result `rc` of the call just made on `hws`.
// False when the call failed.
bool show(const char* what, const unsigned char* reply, int rc, HwServrComm& hws) {
    if (rc != HWS_RC_OK)
        return false;
    if (reply == nullptr) {
        std::printf("%s: empty\n", what);  // an empty reply: null with result 0
    } else {
        // The buffer belongs to the instance and lives until its next query: use it now.
        dump(what, reply, hws.getPayloadLength());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned long vport = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 0x100;
    std::unique_ptr<HwServrComm> hws = connect();
    if (!hws)
        return 1;
    bool ok = true;

    int rc = 0;
    const unsigned char* list = hws->retriveBpaList(&rc);
    if (!show("BPA list", list, rc, *hws)) {
        ok = false;
        if (libraryFailed("BPA list", rc) && !startAgain(hws))
            return 1;
    }

    const unsigned char* version = hws->retriveHSQuery(
        &rc, QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE, nullptr, 0);
    if (!show("version", version, rc, *hws)) {
        ok = false;
        if (libraryFailed("version", rc) && !startAgain(hws))
            return 1;
    }

    // A pass-through returns the answer data and stores the assembly's status byte through
    // rc: a non-null answer is a completed exchange, whatever its status. Null is a failure.
    unsigned char command[] = {0x01, 0x02};
    const unsigned char* answer =
        hws->retriveBpaPassThruCmd(&rc, vport, 0, true, command, sizeof command, false, false);
    if (answer == nullptr) {
        libraryFailed("pass-through", rc);
        return 1;
    }
    std::printf("pass-through status %d\n", rc);
    dump("answer", answer, hws->getPayloadLength() - 2);
    return ok ? 0 : 1;
}
