// Reaches the private members of HwServrComm from tests.
#ifndef HWS_TEST_ACCESS_H
#define HWS_TEST_ACCESS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "HwServrComm.h"

struct HwServrCommTestAccess {
    static int fd(const HwServrComm& c) { return c.socket_fd; }
    static const std::string& hostname(const HwServrComm& c) { return c.current_hostname; }
    static int reconnect(HwServrComm& c) { return c.reconnect(); }
    static int read(HwServrComm& c, int n, unsigned char* where) {
        return c.hwserverRead(n, where);
    }
    static int parse(HwServrComm& c, unsigned char* buf, unsigned char good, unsigned char bad) {
        return c.parsePacketHeader(buf, good, bad);
    }
    static unsigned char* buildHeader(HwServrComm& c) { return c.buildPacketHeader(); }
    static void setRequest(HwServrComm& c, unsigned char major, unsigned char minor, int32_t length,
                           uint32_t port, unsigned char cage) {
        c.major_opcode = major;
        c.minor_opcode = minor;
        c.payload_length = length;
        c.hw_server_port = port;
        c.cage_id = cage;
    }
    // A zeroed response buffer of `size` bytes owned by the instance, as a query allocates it
    // before reading the payload into it: a read into it is the payload's read.
    static unsigned char* newPayload(HwServrComm& c, size_t size) {
        c.deletePayload();
        c.payload = new unsigned char[size]();
        return c.payload;
    }
    static const unsigned char* correlator(const HwServrComm& c) { return c.client_correlator; }
    static unsigned char minor(const HwServrComm& c) { return c.minor_opcode; }
    static int32_t payloadLength(const HwServrComm& c) { return c.payload_length; }
    static bool readSetEmpty(const HwServrComm& c) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&c.read_set);
        for (size_t i = 0; i < sizeof c.read_set; ++i)
            if (bytes[i])
                return false;
        return true;
    }
};

#endif  // HWS_TEST_ACCESS_H
