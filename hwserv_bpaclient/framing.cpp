// Request headers and correlators.
#include <cstdio>
#include <cstring>
#include <new>

#include "HwServrComm.h"
#include "LongShortChar.h"
#include "hs_constants.h"
#include "trace_record.h"

namespace {
// Correlators run from 0 to this number, then start again at 0.
const int LAST_CORRELATOR = 999998;
}  // namespace

int HwServrComm::takeCorrelator() {
    if (seq_num > LAST_CORRELATOR)
        seq_num = 0;
    char text[HS_CORRELATOR_SIZE + 2];
    const int length = snprintf(text, sizeof text, "HwSComm:%d:", seq_num);
    ++seq_num;
    // The field holds the text up to and including its NUL; the rest of it is zero.
    std::memset(client_correlator, 0, sizeof client_correlator);
    std::memcpy(client_correlator, text, static_cast<size_t>(length) + 1);
    return length;
}

std::string HwServrComm::getCorrelator() {
    const int length = takeCorrelator();
    std::string correlator(reinterpret_cast<const char*>(client_correlator),
                           static_cast<size_t>(length));
    correlator.push_back('\0');
    correlator.push_back('\n');
    return correlator;
}

unsigned char* HwServrComm::buildPacketHeader() {
    unsigned char* header = new (std::nothrow) unsigned char[HS_HEADER_SIZE];
    if (header == nullptr) {
        HWS_TRACE("HwServrComm::buildPacketHeader: failed to alllocate.");
        return nullptr;
    }
    // Multi-byte fields are little-endian on the wire, whatever the host's byte order.
    LongShortChar value(static_cast<unsigned long>(HS_BOP));
    for (int i = 0; i < 4; ++i) header[i] = value.getChar(i);
    header[4] = major_opcode;
    header[5] = minor_opcode;
    value.setLong(hostToLittle_UL(static_cast<uint16_t>(payload_length)));
    header[6] = value.getChar(0);
    header[7] = value.getChar(1);
    value.setLong(hostToLittle_UL(hw_server_port));
    for (int i = 0; i < 4; ++i) header[8 + i] = value.getChar(i);
    header[12] = cage_id;
    header[13] = reserved;
    std::memcpy(header + 14, client_correlator, HS_CORRELATOR_SIZE);
    return header;
}

unsigned long HwServrComm::hostToLittle_UL(unsigned long src) {
    const uint32_t v = static_cast<uint32_t>(src);
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    uint32_t in_memory_order;
    std::memcpy(&in_memory_order, bytes, sizeof in_memory_order);
    return in_memory_order;
}
