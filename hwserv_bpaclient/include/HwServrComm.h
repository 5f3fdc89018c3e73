/// @file HwServrComm.h
/// Client of the hardware server: one instance is one TCP connection to 127.0.0.1:8877.
///
/// Include as `#include <HwServrComm.h>` with the include directory that the CMake package
/// (`hwsclient::hwserv_bpaclient`) or pkg-config (`hwserv_bpaclient`) gives. What each result
/// code means and what to do about it: @ref result_codes.
#ifndef HW_SERVR_COMM_H
#define HW_SERVR_COMM_H

#include <netinet/in.h>
#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "Quillet.h"

/// Marks what the shared library exports; everything else in it is hidden.
#define HWSCLIENT_API __attribute__((visibility("default")))

/// Result codes of the library, stored through `prc` or thrown by the constructor. 0 is
/// success. A failure answer of the hardware server passes its own return code (hs_constants.h)
/// through unchanged instead, and the pass-through command stores the power assembly's status
/// byte on success; neither overlaps 1200 to 1207. The codes come from the library's list in
/// hs_codes.def, which hwsclient::Errc shares:
///
/// | Code | Name | Meaning |
/// |---|---|---|
/// | 1200 | `HWS_RC_NO_HOSTNAME` | "localhost" could not be resolved (thrown) |
/// | 1201 | `HWS_RC_NO_CONNECTION` | nothing accepted the connection on port 8877 (thrown) |
/// | 1202 | `HWS_RC_BAD_RESPONSE` | response header rejected, or the read gave up |
/// | 1203 | `HWS_RC_NO_BUFFER` | a buffer could not be allocated |
/// | 1204 | `HWS_RC_WRITE_FAILED` | the request could not be written |
/// | 1205 | `HWS_RC_CONNECTION_CLOSED` | the hardware server closed the connection |
/// | 1206 | `HWS_RC_TIMED_OUT` | hwsclient::Client only: a call's deadline passed |
/// | 1207 | `HWS_RC_CANCELLED` | hwsclient::AsyncClient and Client::interrupt() only: the call was cancelled |
///
/// See @ref result_codes.
enum HwsResultCode : int {
    HWS_RC_OK = 0,  ///< success
/// @cond
#define HWS_RESULT_CODE(name, value, errc, meaning) name = value,
#include "hs_codes.def"
    /// @endcond
};

/// One connection to the hardware server.
///
/// **Threads.** The library starts no thread and takes no lock. One instance serves one caller
/// at a time: calls on the same instance must not overlap, so an instance shared between
/// threads needs the caller's own lock around each call and around every use of the buffer
/// it returned. Separate instances share nothing and may be used from different threads at
/// once. Not copyable.
///
/// **Results.** Every query method first stores 0 through `prc`, then the result code of the
/// exchange, and returns the instance's response buffer, or null. A null result with
/// `*prc == 0` is an empty reply (no payload), never a failure; a failure always returns null
/// with a non-zero `*prc`. After 1202, 1203, 1204 or 1205 the connection may hold the rest of
/// an unread answer: destroy the instance and construct a new one. After a return code of the
/// hardware server the instance stays usable.
///
/// **Buffers.** The returned buffer is owned by the instance: never free it. Its length is
/// getPayloadLength(). It stays valid until the next query method on the same instance starts,
/// until deletePayload(), or until the instance is destroyed; copy out what must live longer.
/// Request payloads that the caller passes are sent from the caller's memory during the call,
/// never copied, kept or written to.
///
/// **Traces.** Every failure is written as one record to the trace facility (Quillet) before
/// the call returns; the caller's handling never depends on it.
class HWSCLIENT_API HwServrComm {
  public:
    /// Inner header of a newer-generation pass-through command: 24 bytes, network byte order.
    /// The library builds it itself; callers need it only to read an answer's inner header.
    struct FspHeader {
        uint32_t eyecatcher;         ///< 0xDECAFF00
        uint32_t total_length;       ///< inner header plus command, in bytes
        uint32_t correlation_token;  ///< 0 in requests
        uint16_t target;             ///< 0x001A in requests
        uint8_t flags;               ///< 0x08 in requests
        uint8_t pad_length;          ///< 0 in requests
        uint32_t reserved;           ///< 0
        uint16_t opcode;             ///< 0x8000 in requests
        uint16_t status;             ///< 0 in requests
    };

    /// Connects to the hardware server at the first IPv4 address of "localhost", port 8877.
    /// Writes a trace record and throws an `int` when it cannot.
    /// @throws int 1200 (HWS_RC_NO_HOSTNAME) when "localhost" cannot be resolved, 1201
    ///   (HWS_RC_NO_CONNECTION) when the connection cannot be made. Nothing else is thrown.
    HwServrComm();
    /// Releases the response buffer (invalidating any pointer into it) and closes the
    /// connection.
    ~HwServrComm();
    HwServrComm(const HwServrComm&) = delete;             ///< not copyable
    HwServrComm& operator=(const HwServrComm&) = delete;  ///< not copyable

    /// Whole seconds between `start` and now, as a non-negative value.
    /// @param start a time() value. Thread-safe.
    static time_t dTime(time_t start);

    /// Lists the power assemblies that the hardware server knows (global list).
    /// @param[out] prc result code: 0, a library code (HwsResultCode) or the server's return
    ///   code.
    /// @return the hardware server's answer, getPayloadLength() bytes, owned by the instance
    ///   (see the class notes on buffers); null on failure or for an empty answer.
    unsigned char* retriveBpaList(int* prc);
    /// Lists the newer generation's power assemblies known to one connection manager.
    /// @param[out] prc result code, as for retriveBpaList().
    /// @param connection_manager the connection manager's number; its low 32 bits are sent.
    /// @return the answer, owned by the instance, as for retriveBpaList().
    unsigned char* retriveBpaList_VK(int* prc, unsigned long connection_manager);
    /// Lists the service processors known to one connection manager.
    /// @param[out] prc result code, as for retriveBpaList().
    /// @param connection_manager the connection manager's number; its low 32 bits are sent.
    /// @return the answer, owned by the instance, as for retriveBpaList().
    unsigned char* retriveFspList(int* prc, unsigned long connection_manager);
    /// Sends any hardware-server query (major HS_QUERY) by its three minor codes, e.g.
    /// QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE.
    /// @param[out] prc result code, as for retriveBpaList().
    /// @param request minor code sent.
    /// @param response minor code of the expected answer.
    /// @param failure minor code of the server's failure answer.
    /// @param buffer `length` bytes of request payload, sent unchanged from the caller's
    ///   memory and not kept; may be null when `length` is 0.
    /// @param length number of request payload bytes.
    /// @return the answer, owned by the instance, as for retriveBpaList().
    unsigned char* retriveHSQuery(int* prc, unsigned char request, unsigned char response,
                                  unsigned char failure, unsigned char* buffer,
                                  unsigned short length);
    /// `src` with its bytes in little-endian order (unchanged on little-endian hosts).
    unsigned long hostToLittle_UL(unsigned long src);
    /// Passes a command through the hardware server to one power assembly.
    /// @param[out] prc on success the power assembly's status byte, 0 to 255 (its own
    ///   meaning, not a failure of the library); on failure a library code or the server's
    ///   return code.
    /// @param port_number the hardware server's virtual port that leads to the assembly.
    /// @param cage the cage; sent in the older form only (the newer form sends 0).
    /// @param data_expected older form: whether the command asks for data back.
    /// @param buffer the command, `length` bytes, sent unchanged from the caller's memory and
    ///   not kept; may be null when `length` is 0.
    /// @param length number of command bytes; at most 65511 in the newer form.
    /// @param velkor true for the newer hardware generation's packet form.
    /// @param dca_passthrough newer form: true when the answer comes as
    ///   VK_BPA_PASSTHROUGH_RESPONSE, false when it comes as FSP_PASSTHROUGH_RESPONSE.
    /// @return the address of the answer data inside the instance's response buffer: 2 bytes
    ///   in (older form) or 26 (newer form), so the data is getPayloadLength() - 2 or - 26
    ///   bytes long. Not the start of an allocation: never free it; valid as the buffer is
    ///   (class notes). Null means failure, whatever `*prc` holds.
    unsigned char* retriveBpaPassThruCmd(int* prc, unsigned long port_number, unsigned char cage,
                                         bool data_expected, unsigned char* buffer,
                                         unsigned short length, bool velkor, bool dca_passthrough);
    /// Releases the response buffer early, invalidating every pointer into it; harmless when
    /// none is held.
    void deletePayload();
    /// Takes the next correlator: "HwSComm:<n>:" followed by NUL and LF. Each query takes its
    /// own; a caller rarely needs this.
    std::string getCorrelator();
    /// Length in bytes of the last response payload; meaningful after a successful query.
    unsigned long getPayloadLength();
    /// The last response buffer, or null; owned by the instance, as the query results are.
    unsigned char* getPayload();

  private:
    friend struct HwServrCommTestAccess;
    struct Exchange;

    int reconnect();
    // Takes the next correlator into client_correlator; returns the length of its text.
    int takeCorrelator();
    unsigned char* buildPacketHeader();
    int parsePacketHeader(unsigned char* buf, unsigned char good_minor, unsigned char bad_minor);
    int hwserverRead(int expected_len, unsigned char* where);
    unsigned char* runExchange(int* prc, const Exchange& exchange);

    // Kept, zeroed, for the class's layout: the waits use poll, which takes any descriptor
    // number, where a descriptor set holds only those below 1024.
    fd_set read_set;
    int socket_fd;
    sockaddr_in address;
    int32_t seq_num;
    uint8_t major_opcode;
    uint8_t minor_opcode;
    int32_t payload_length;
    uint32_t hw_server_port;
    uint8_t cage_id;
    uint8_t reserved;
    unsigned char client_correlator[16];
    unsigned char* payload;
    std::string current_hostname;
    Quillet trace;
};

static_assert(sizeof(HwServrComm::FspHeader) == 24, "FspHeader is 24 bytes");
static_assert(offsetof(HwServrComm::FspHeader, total_length) == 4, "FspHeader layout");
static_assert(offsetof(HwServrComm::FspHeader, correlation_token) == 8, "FspHeader layout");
static_assert(offsetof(HwServrComm::FspHeader, target) == 12, "FspHeader layout");
static_assert(offsetof(HwServrComm::FspHeader, flags) == 14, "FspHeader layout");
static_assert(offsetof(HwServrComm::FspHeader, pad_length) == 15, "FspHeader layout");
static_assert(offsetof(HwServrComm::FspHeader, reserved) == 16, "FspHeader layout");
static_assert(offsetof(HwServrComm::FspHeader, opcode) == 20, "FspHeader layout");
static_assert(offsetof(HwServrComm::FspHeader, status) == 22, "FspHeader layout");

#endif  // HW_SERVR_COMM_H
