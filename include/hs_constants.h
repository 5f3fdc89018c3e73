/// @file hs_constants.h
/// Wire protocol of the hardware server: packet header layout, opcodes and return codes.
/// Shared by the client library and the tools that speak the protocol. Constants only: their
/// values are compiled into the caller, so changing one changes the protocol, not just the
/// library. What a caller does with each return code: @ref result_codes.
#ifndef HS_CONSTANTS_H
#define HS_CONSTANTS_H

#include <cstdint>

/// @name Sizes and the begin-of-packet mark
/// @{
const unsigned int HS_BOP = 0xABABABABu;     ///< begin-of-packet mark: four bytes 0xAB
const unsigned int HS_HEADER_SIZE = 30;      ///< bytes in a packet header
const unsigned int HS_CORRELATOR_SIZE = 16;  ///< bytes in a header's correlator
/// @}

/// @name Major codes
/// @{

/// The family of a message, header byte 4. The library sends HS_QUERY, HS_FSP_MAJOR and
/// HS_BPA_PASS_THROUGH; HS_ERROR marks an error answer.
const unsigned char HS_QUERY = 0x10;
const unsigned char HS_REGISTER = 0x20;
const unsigned char HS_CSP_PASS_THROUGH = 0x40;
const unsigned char HS_FSP_MAJOR = 0x50;
const unsigned char HS_IB_MAJOR = 0x60;
const unsigned char HS_BPA_PASS_THROUGH = 0x80;
const unsigned char HS_VSERIAL = 0x90;
const unsigned char HS_ASYNC = 0xA0;
const unsigned char HS_ERROR = 0xB0;
/// @}

/// @name Query minors
/// @{

/// Minor codes of the queries (major HS_QUERY), three to a query: the request, its response
/// and the failure answer. Any of them can be sent with HwServrComm::retriveHSQuery(). They are
/// made of the list in hs_codes.def, a query a line; 47 to 49 (the host's own machine type,
/// model and serial number) have no name.
#define HS_QUERY_MINORS(part, request)                                                     \
    const unsigned char QUERY_##part##_REQUEST = request;                                  \
    const unsigned char QUERY_##part##_RESPONSE = static_cast<unsigned char>(request + 1); \
    const unsigned char QUERY_##part##_FAILURE = static_cast<unsigned char>(request + 2);
#include "hs_codes.def"
/// @}

/// @name Pass-through minors, older generation
/// @{

/// Minor codes of HwServrComm::retriveBpaPassThruCmd() in the older form (major
/// HS_BPA_PASS_THROUGH), for commands without and with data back.
const unsigned char BPA_NO_DATA_REQUEST = 81;
const unsigned char BPA_NO_DATA_RESPONSE = 82;
const unsigned char BPA_NO_DATA_FAILURE = 83;
const unsigned char BPA_DATA_REQUEST = 84;
const unsigned char BPA_DATA_RESPONSE = 85;
const unsigned char BPA_DATA_FAILURE = 86;
/// @}

/// @name Pass-through minors, newer generation
/// @{

/// Minor codes of HwServrComm::retriveBpaPassThruCmd() in the newer form (major HS_FSP_MAJOR):
/// the request is always VK_BPA_PASSTHROUGH_REQUEST; its answers come with the FSP_ or the VK_
/// codes as `dca_passthrough` says.
const unsigned char FSP_PASSTHROUGH_RESPONSE = 97;
const unsigned char FSP_PASSTHROUGH_FAILURE = 98;
const unsigned char VK_BPA_PASSTHROUGH_REQUEST = 115;
const unsigned char VK_BPA_PASSTHROUGH_RESPONSE = 116;
const unsigned char VK_BPA_PASSTHROUGH_FAILURE = 117;
/// @}

/// @name Return codes
/// @{

/// Carried by a failure answer (4 bytes, little-endian) and stored through `prc` unchanged;
/// the three above 0x7FFFFFFF arrive as negative `int` values. See @ref result_codes.
const unsigned int HS_INVALID_PACKET = 1000;
const unsigned int HS_INVALID_MAJOR_OPCODE = 1001;
const unsigned int HS_INVALID_MINOR_OPCODE = 1002;
const unsigned int HS_BAD_VPORT = 1003;
const unsigned int HS_MSG_TIME_OUT = 1004;
const unsigned int HS_BPA_REJECTED_PACKET = 1005;
const unsigned int HS_BPA_REJECTED_BUSY = 1006;
const unsigned int HS_FULL_REG_LIST = 1007;
const unsigned int HS_DUPLICATE_REG = 1008;
const unsigned int HS_GLOBAL_CONFIG_ERROR = 1009;
const unsigned int HS_INVALID_PAYLOAD = 1010;
const unsigned int HS_GLOBAL_COMM_ERROR = 1011;
const unsigned int HS_INVALID_SESSION_STATE = 1012;
const unsigned int HS_INVALID_CONNECTION_STATE = 1013;
const unsigned int HS_NO_VSLIP_ADDRESSES_AVAIL = 1014;
const unsigned int HS_MESSAGE_QUEUE_FLUSHED = 1015;
const unsigned int HS_REG_INVALID_IP = 1016;
const unsigned int IB_SWITCH_ADD_DUPLICATE_IP = 1017;
const unsigned int IB_SWITCH_REMOVE_INVALID_IP = 1018;
const unsigned int HS_TOO_FEW_PARMS = 0xF0000001u;
const unsigned int HS_FSP_ALREADY_CONNECTED = 0xF0000002u;
const unsigned int HS_BAD_INPUT_PARM = 0xFFFF0000u;
/// @}

/// The packet header as the hardware server declares it: 30 bytes, little-endian, packed.
/// Code that talks to the socket reads and writes the bytes at their offsets instead.
struct __attribute__((packed)) HsHeader {
    uint32_t bop;     ///< HS_BOP
    uint8_t major;    ///< major code
    uint8_t minor;    ///< minor code
    uint16_t length;  ///< payload bytes that follow the header, 0 to 65535
    uint32_t vport;   ///< virtual port: 0 for queries, the target of a pass-through
    union {
        uint16_t cmd_timeout;
        struct __attribute__((packed)) {
            uint8_t cage_id;
            uint8_t has_trailer;
        } u1;
    } u;               ///< `u1.cage_id` (the target cage) and `u1.has_trailer` (0)
    uint8_t corr[16];  ///< correlator, carried back by the answer
};
static_assert(sizeof(HsHeader) == 30, "HsHeader is 30 bytes on the wire");

#endif  // HS_CONSTANTS_H
