// The legacy face's request header and correlators, written by the protocol core.
#include <cstring>
#include <new>

#include "HwServrComm.h"
#include "hs_constants.h"
#include "request.h"
#include "trace_record.h"

// Overwrites client_correlator, which buildPacketHeader() sends and parsePacketHeader() compares
// with the answer. It must therefore run before the header is built, and not again until that
// answer is checked.
int HwServrComm::takeCorrelator() {
    return hws::takeCorrelator(&seq_num, client_correlator);
}

// Uses up a number of the sequence and replaces client_correlator, just as takeCorrelator() does.
// The NUL and newline count in the string's size: "HwSComm:0:" comes back as 12 characters.
std::string HwServrComm::getCorrelator() {
    const int length = takeCorrelator();
    std::string correlator(reinterpret_cast<const char*>(client_correlator),
                           static_cast<size_t>(length));
    correlator.push_back('\0');
    correlator.push_back('\n');
    return correlator;
}

// The caller owns the array and frees it with delete[]. Only the low 16 bits of payload_length are
// sent, so it must not exceed 65535.
unsigned char* HwServrComm::buildPacketHeader() {
    unsigned char* header = new (std::nothrow) unsigned char[HS_HEADER_SIZE];
    if (header == nullptr) {
        HWS_TRACE("HwServrComm::buildPacketHeader: failed to alllocate.");
        return nullptr;
    }
    hws::encodeHeader(header, major_opcode, minor_opcode, static_cast<uint16_t>(payload_length),
                      hw_server_port, cage_id, reserved, client_correlator);
    return header;
}

// Only the low 32 bits count. A little-endian host gets them back unchanged; a big-endian one gets
// 0x12345678 as 0x78563412.
unsigned long HwServrComm::hostToLittle_UL(unsigned long src) {
    const uint32_t v = static_cast<uint32_t>(src);
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    uint32_t in_memory_order;
    std::memcpy(&in_memory_order, bytes, sizeof in_memory_order);
    return in_memory_order;
}
