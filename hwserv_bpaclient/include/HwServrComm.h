// Client of the hardware server: one instance is one TCP connection to 127.0.0.1:8877.
#ifndef HW_SERVR_COMM_H
#define HW_SERVR_COMM_H

#include <netinet/in.h>
#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "Quillet.h"

#define HWSCLIENT_API __attribute__((visibility("default")))

/// Result codes of the library. 0 is success; a failure answer of the hardware server passes
/// its own return code (see hs_constants.h) through unchanged.
enum HwsResultCode : int {
    HWS_RC_OK = 0,
    HWS_RC_NO_HOSTNAME = 1200,       ///< "localhost" could not be resolved (thrown)
    HWS_RC_NO_CONNECTION = 1201,     ///< nothing accepted the connection on port 8877 (thrown)
    HWS_RC_BAD_RESPONSE = 1202,      ///< response header rejected, or the read gave up
    HWS_RC_NO_BUFFER = 1203,         ///< a buffer could not be allocated
    HWS_RC_WRITE_FAILED = 1204,      ///< the request could not be written
    HWS_RC_CONNECTION_CLOSED = 1205  ///< the hardware server closed the connection
};

/// One connection to the hardware server. Not copyable; one caller at a time per instance;
/// separate instances are independent and may be used from different threads.
///
/// Every query method stores a result code through `prc` and returns the instance's response
/// buffer, or null. A null result with `*prc == 0` is an empty reply, never a failure. The
/// returned buffer is owned by the instance and stays valid until the next query method on
/// the same instance, `deletePayload()` or destruction; its length is `getPayloadLength()`.
class HWSCLIENT_API HwServrComm {
  public:
    /// Inner header of a newer-generation pass-through command: 24 bytes, network byte order.
    struct FspHeader {
        uint32_t eyecatcher;
        uint32_t total_length;
        uint32_t correlation_token;
        uint16_t target;
        uint8_t flags;
        uint8_t pad_length;
        uint32_t reserved;
        uint16_t opcode;
        uint16_t status;
    };

    /// Connects to the hardware server. Throws the int 1200 when "localhost" cannot be
    /// resolved and 1201 when the connection cannot be made.
    HwServrComm();
    ~HwServrComm();
    HwServrComm(const HwServrComm&) = delete;
    HwServrComm& operator=(const HwServrComm&) = delete;

    /// Whole seconds between `start` and now, as a non-negative value.
    static time_t dTime(time_t start);

    /// The global list of power assemblies.
    unsigned char* retriveBpaList(int* prc);
    /// The newer generation's power assemblies known to `connection_manager` (32 bits).
    unsigned char* retriveBpaList_VK(int* prc, unsigned long connection_manager);
    /// The service processors known to `connection_manager` (32 bits).
    unsigned char* retriveFspList(int* prc, unsigned long connection_manager);
    /// Any query by its request, response and failure minor codes, with `length` bytes of
    /// request payload at `buffer` (null when `length` is 0), sent unchanged.
    unsigned char* retriveHSQuery(int* prc, unsigned char request, unsigned char response,
                                  unsigned char failure, unsigned char* buffer,
                                  unsigned short length);
    /// `src` with its bytes in little-endian order (unchanged on little-endian hosts).
    unsigned long hostToLittle_UL(unsigned long src);
    /// Passes `length` command bytes to the power assembly behind `port_number`. On success
    /// returns the address of the answer data inside the response buffer (2 bytes in; 26 in
    /// the newer form, `velkor`) and stores the assembly's status byte, 0 to 255, through
    /// `prc`. In the newer form `length` may be at most 65511. Null means failure.
    unsigned char* retriveBpaPassThruCmd(int* prc, unsigned long port_number, unsigned char cage,
                                         bool data_expected, unsigned char* buffer,
                                         unsigned short length, bool velkor, bool dca_passthrough);
    /// Releases the response buffer early; harmless when none is held.
    void deletePayload();
    /// Takes the next correlator: "HwSComm:<n>:" followed by NUL and LF.
    std::string getCorrelator();
    /// Length of the last response payload; meaningful after a successful query.
    unsigned long getPayloadLength();
    /// The last response buffer, or null.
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
    template <class Messages>
    unsigned char* runExchange(int* prc, const Exchange& exchange);
    int sendRequest(const Exchange& exchange, unsigned char* pkt_buf, int* saved_errno);

    fd_set read_set;  // kept zeroed: waits use poll, which handles any descriptor number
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
