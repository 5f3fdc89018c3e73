// The request exchange: one request written, one response header read and validated, the
// response payload read into the instance's buffer. Every query method runs it.
#include "exchange.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "LongShortChar.h"
#include "hs_constants.h"
#include "io_wait.h"
#include "messages.h"
#include "trace_record.h"

namespace {

// Sends one request to the hardware server over the instance's socket and hands back the answer's
// payload. The public query methods describe their request as an Exchange and pass it to
// runExchange, which sets the instance's header fields, writes header and body through sendVector,
// reads and checks the answer's header, then reads its payload into the member buffer. The fields
// and that buffer are shared by the instance's queries, so one exchange must end before the next
// starts, and a returned pointer is good only until then. The pass-through method adds a layer of
// its own: it takes a status byte from the front of the answer.
enum class SendResult { sent, failed, incomplete };

// Moves the vector past `done` bytes.
void advance(iovec*& entry, int& count, size_t done) {
    // Entries the write covered completely are stepped over, and empty ones too, since 0 >= 0
    // holds. With a 30-byte header and a 40-byte body, done = 50 passes the header, leaves 20, and
    // the body entry then starts 20 bytes in with 20 to go.
    while (count > 0 && done >= entry->iov_len) {
        done -= entry->iov_len;
        ++entry;
        --count;
    }
    if (count > 0) {
        entry->iov_base = static_cast<unsigned char*>(entry->iov_base) + done;
        entry->iov_len -= done;
    }
}

ssize_t gatherWrite(int fd, iovec* entries, int count) {
    msghdr message{};
    message.msg_iov = entries;
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // could end the process.
    return sendmsg(fd, &message, MSG_NOSIGNAL);
}

// POSIX allows the two codes to differ, so both are tested.
bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Writes header and body with one gathering write. A write that reports an error sent
// nothing and is repeated once at once; a write that sends only part of the vector, or
// nothing because the socket's buffer is full, is finished from where it stopped as the
// socket becomes writable, within the I/O budget.
SendResult sendVector(int fd, iovec* entries, int count, int* saved_errno) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += entries[i].iov_len;
    ssize_t n = gatherWrite(fd, entries, count);
    if (n < 0 && !wouldBlock(errno))
        n = gatherWrite(fd, entries, count);
    if (n < 0 && !wouldBlock(errno)) {
        *saved_errno = errno;
        return SendResult::failed;
    }
    // A negative n here can only mean a full socket buffer, which counts as 0 bytes sent and goes
    // on to the wait below.
    size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    // Taken once, before the loop, so that the waits draw on one budget and a slowly draining
    // socket does not start it afresh with each partial write.
    const time_t start = time(nullptr);
    while (sent < total) {
        // n is still the result of the latest write, not the running total: the vector already
        // starts behind the earlier bytes, and advancing by `sent` would skip data.
        advance(entries, count, static_cast<size_t>(n > 0 ? n : 0));
        int ready;
        do {
            ready = hws_wait_for(fd, POLLOUT, hws_seconds_left(start));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            *saved_errno = ready == 0 ? ETIMEDOUT : errno;
            // Part of the request may already be on its way, so it is not started over; the caller
            // gets a different record for this than for `failed`.
            return SendResult::incomplete;
        }
        n = gatherWrite(fd, entries, count);
        if (n < 0 && (wouldBlock(errno) || errno == EINTR))
            continue;
        if (n < 0) {
            *saved_errno = errno;
            return SendResult::incomplete;
        }
        sent += static_cast<size_t>(n);
    }
    return SendResult::sent;
}

}  // namespace

template <class Messages>
unsigned char* HwServrComm::runExchange(int* prc, const Exchange& exchange) {
    *prc = 0;
    // buildPacketHeader takes its values from these members, so they and the correlator must be
    // set before it is called.
    major_opcode = exchange.major;
    minor_opcode = exchange.minor;
    payload_length = exchange.body_length;
    hw_server_port = exchange.port;
    cage_id = exchange.cage;
    takeCorrelator();
    // The previous answer is given up here, even if this exchange then fails.
    if (payload)
        deletePayload();

    HwsFailure failure{trace, current_hostname.c_str(), exchange.port, 0, nullptr, nullptr, 0};
    // Returns null so that a failing step can record and leave in one statement.
    auto fail = [&](int rc, void (*record)(const HwsFailure&)) -> unsigned char* {
        *prc = rc;
        failure.rc = rc;
        record(failure);
        return nullptr;
    };

    // The header's length field is 16 bits: a longer request cannot be announced.
    if (exchange.body_length > 0xFFFF) {
        // The header builder cuts the length to 16 bits, so 65536 would be announced as 0. The
        // queries take an unsigned short; only the pass-through that puts its own header before
        // the data can get this far.
        failure.payload_length = exchange.body_length;
        return fail(1204, Messages::tooLong);
    }

    unsigned char* pkt_buf = buildPacketHeader();
    if (pkt_buf == nullptr)
        return fail(1203, Messages::noHeader);

    // The entries are copied, so sendVector's advancing changes this array and not the caller's
    // Exchange.
    iovec out_pkt[3] = {{pkt_buf, HS_HEADER_SIZE}, exchange.body[0], exchange.body[1]};
    int write_errno = 0;
    const SendResult sent = sendVector(socket_fd, out_pkt, 1 + exchange.body_count, &write_errno);
    delete[] pkt_buf;
    if (sent != SendResult::sent) {
        // The delete above may change errno, so the write's error is put back for the record
        // function.
        errno = write_errno;
        return fail(1204,
                    sent == SendResult::failed ? Messages::notWritten : Messages::notAllWritten);
    }

    unsigned char pkt_ack[HS_HEADER_SIZE];
    if (int rc = hwserverRead(HS_HEADER_SIZE, pkt_ack))
        return fail(rc, Messages::noHeaderRead);

    int rc = parsePacketHeader(pkt_ack, exchange.good_minor, exchange.bad_minor);
    // A failure answer stays a failure even when its return code is 0.
    if (rc == 0 && minor_opcode == exchange.bad_minor)
        rc = 1202;
    if (rc != 0) {
        failure.header = pkt_ack;
        return fail(rc, Messages::rejected);
    }

    if (payload_length > 0) {
        // A method whose failure record shows the buffer gets it zeroed, so that the bytes
        // that never arrived show as zeros rather than as whatever the heap held.
        const size_t size = static_cast<size_t>(payload_length);
        payload = Messages::kRecordsPayload ? new (std::nothrow) unsigned char[size]()
                                            : new (std::nothrow) unsigned char[size];
        if (payload == nullptr)
            return fail(1203, Messages::noPayloadBuffer);
        if (int read_rc = hwserverRead(payload_length, payload)) {
            // The record points into the buffer, so it is written before the buffer is released.
            failure.payload = payload;
            failure.payload_length = payload_length;
            fail(read_rc, Messages::noPayloadRead);
            deletePayload();
            return nullptr;
        }
    }
    // The instance keeps ownership. An answer without payload allocates nothing, so success is
    // told by *prc and not by the pointer.
    return payload;
}

unsigned char* HwServrComm::retriveBpaList(int* prc) {
    return runExchange<BpaListMessages>(
        prc, Exchange::query(QUERY_GLOBAL_BPAS_REQUEST, QUERY_GLOBAL_BPAS_RESPONSE,
                             QUERY_GLOBAL_BPAS_FAILURE, nullptr, 0, 0));
}

// The lists per connection manager send its value as 4 little-endian bytes.
unsigned char* HwServrComm::retriveBpaList_VK(int* prc, unsigned long connection_manager) {
    // Puts the low byte first in memory on any host: 0x01020304 goes out as 04 03 02 01. Bits
    // above the 32nd are dropped.
    uint32_t payload_vk = static_cast<uint32_t>(hostToLittle_UL(connection_manager));
    return runExchange<VkBpaListMessages>(
        prc, Exchange::query(QUERY_VK_BPAS_REQUEST, QUERY_VK_BPAS_RESPONSE, QUERY_VK_BPAS_FAILURE,
                             &payload_vk, 4));
}

unsigned char* HwServrComm::retriveFspList(int* prc, unsigned long connection_manager) {
    uint32_t payload_vk = static_cast<uint32_t>(hostToLittle_UL(connection_manager));
    return runExchange<FspListMessages>(
        prc, Exchange::query(QUERY_FSPS_REQUEST, QUERY_FSPS_RESPONSE, QUERY_FSPS_FAILURE,
                             &payload_vk, 4));
}

unsigned char* HwServrComm::retriveHSQuery(int* prc, unsigned char request, unsigned char response,
                                           unsigned char failure, unsigned char* buffer,
                                           unsigned short length) {
    return runExchange<QueryMessages>(prc,
                                      Exchange::query(request, response, failure, buffer, length));
}

// On success *prc holds the answer's status byte, so a nonzero *prc with a non-null pointer is a
// status, while one with null is a failed exchange. The pointer lies inside the instance's buffer
// and must not be freed.
unsigned char* HwServrComm::retriveBpaPassThruCmd(int* prc, unsigned long port_number,
                                                  unsigned char cage, bool data_expected,
                                                  unsigned char* buffer, unsigned short length,
                                                  bool velkor, bool dca_passthrough) {
    const uint32_t port = static_cast<uint32_t>(port_number);
    unsigned char* answer;
    size_t status_at;
    if (velkor) {
        FspHeader fsp_header;
        // The struct is sent as raw bytes, so it is cleared whole before its fields are set.
        std::memset(&fsp_header, 0, sizeof fsp_header);
        fsp_header.eyecatcher = htonl(0xDECAFF00u);
        // Counts this header and the data together, and is big-endian, unlike the fields of the
        // outer packet header.
        fsp_header.total_length = htonl(static_cast<uint32_t>(sizeof fsp_header + length));
        fsp_header.correlation_token = 0;
        fsp_header.target = htons(0x001A);
        fsp_header.flags = 0x08;
        fsp_header.pad_length = 0;
        fsp_header.reserved = 0;
        fsp_header.opcode = htons(0x8000);
        fsp_header.status = 0;
        // dca_passthrough changes only which answers are accepted; the request is the same. The
        // cage goes out as 0, and data_expected plays no part here.
        const Exchange exchange{
            HS_FSP_MAJOR,
            VK_BPA_PASSTHROUGH_REQUEST,
            dca_passthrough ? VK_BPA_PASSTHROUGH_RESPONSE : FSP_PASSTHROUGH_RESPONSE,
            dca_passthrough ? VK_BPA_PASSTHROUGH_FAILURE : FSP_PASSTHROUGH_FAILURE,
            port,
            0,
            {{&fsp_header, sizeof fsp_header}, {buffer, length}},
            2,
            static_cast<int32_t>(sizeof fsp_header + length)};
        answer = runExchange<PassThruMessages>(prc, exchange);
        status_at = sizeof fsp_header;
    } else {
        const Exchange exchange{HS_BPA_PASS_THROUGH,
                                data_expected ? BPA_DATA_REQUEST : BPA_NO_DATA_REQUEST,
                                data_expected ? BPA_DATA_RESPONSE : BPA_NO_DATA_RESPONSE,
                                data_expected ? BPA_DATA_FAILURE : BPA_NO_DATA_FAILURE,
                                port,
                                cage,
                                {{buffer, length}, {}},
                                1,
                                length};
        answer = runExchange<PassThruMessages>(prc, exchange);
        status_at = 0;
    }
    // Leaves before the status is stored, so the exchange's own code reaches the caller.
    if (*prc != 0)
        return nullptr;

    // The answer is a status byte, one skipped byte, then the data returned to the caller.
    const size_t data_at = status_at + 2;
    // Without an inner header an answer needs at least 2 bytes; one of exactly 2 passes and yields
    // a pointer just past the end, with no data to read.
    if (answer == nullptr || static_cast<size_t>(payload_length) < data_at) {
        *prc = 1202;
        PassThruMessages::tooShort(HwsFailure{trace, current_hostname.c_str(), port, 1202, nullptr,
                                              nullptr, payload_length});
        deletePayload();
        return nullptr;
    }
    LongShortChar value;
    // The other three bytes are cleared so that only the status byte contributes to the result.
    value.setChar(0, answer[status_at]);
    value.setChar(1, 0);
    value.setChar(2, 0);
    value.setChar(3, 0);
    *prc = static_cast<int>(value.getLong());
    return answer + data_at;
}
