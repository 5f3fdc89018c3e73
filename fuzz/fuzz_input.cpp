/*
 * Turns a fuzzer's raw bytes into query calls with their played answers, and completes each answer
 * once its request is known. parseInput() walks the input once through a Reader, lets describe()
 * derive the call from op and the three argument bytes, and copies the answer bytes into the
 * record. fixedAnswer() comes later, when the request has been sent, because it takes major, port,
 * cage and correlator from the request's own header. Whatever the input's length, parsing does not
 * fail: missing bytes read as 0.
 */
#include "fuzz_input.h"

#include <algorithm>
#include <cstring>

#include "hs_constants.h"
#include "hwskit/header.h"

namespace hwsfuzz {

namespace {

// Reads the input front to back; past its end every byte is 0.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), left_(size) {}
    bool empty() const { return left_ == 0; }
    unsigned char byte() {
        if (left_ == 0)
            return 0;
        --left_;
        return *data_++;
    }
    unsigned short u16() {
        // The low byte gets its own statement because the operands of | have no fixed evaluation
        // order; two byte() calls in one expression could swap the bytes.
        const unsigned char low = byte();
        return static_cast<unsigned short>(low | byte() << 8);
    }
    size_t u24() {
        const size_t low = u16();
        return low | static_cast<size_t>(byte()) << 16;
    }
    std::vector<unsigned char> bytes(size_t n) {
        // Clamping comes before the allocation, so an announced length near 16 MiB costs no more
        // memory than the input really holds.
        n = std::min(n, left_);
        std::vector<unsigned char> out(data_, data_ + n);
        data_ += n;
        left_ -= n;
        return out;
    }

  private:
    const uint8_t* data_;
    size_t left_;
};

const size_t FSP_HEADER_SIZE = 24;
// The newer pass-through announces 24 + length in a 16-bit field.
const unsigned short LONGEST_VK_COMMAND = 0xFFFF - FSP_HEADER_SIZE;

Call describe(unsigned char op, unsigned char a0, unsigned char a1, unsigned char a2,
              unsigned short request_length) {
    Call c{};
    // Three bits give 0 to 7, so 6 and 7 wrap round to bpa_list and bpa_list_vk.
    c.method = static_cast<Method>((op & 7) % 6);
    c.data_expected = op & 0x08;
    c.dca_passthrough = op & 0x10;
    c.major = HS_QUERY;
    switch (c.method) {
        case Method::bpa_list:
            c.request_minor = QUERY_GLOBAL_BPAS_REQUEST;
            c.good_minor = QUERY_GLOBAL_BPAS_RESPONSE;
            c.bad_minor = QUERY_GLOBAL_BPAS_FAILURE;
            break;
        case Method::bpa_list_vk:
        case Method::fsp_list: {
            const bool vk = c.method == Method::bpa_list_vk;
            c.request_minor = vk ? QUERY_VK_BPAS_REQUEST : QUERY_FSPS_REQUEST;
            c.good_minor = vk ? QUERY_VK_BPAS_RESPONSE : QUERY_FSPS_RESPONSE;
            c.bad_minor = vk ? QUERY_VK_BPAS_FAILURE : QUERY_FSPS_FAILURE;
            c.connection_manager = a0 | a1 << 8 | static_cast<unsigned long>(a2) << 16;
            break;
        }
        case Method::hs_query:
            c.request_minor = a0;
            c.good_minor = a1;
            // With data_expected set, success and failure share the minor a1 and a2 goes unused.
            c.bad_minor = c.data_expected ? a1 : a2;
            c.request_length = request_length;
            break;
        case Method::pass_thru:
            c.major = HS_BPA_PASS_THROUGH;
            c.request_minor = c.data_expected ? BPA_DATA_REQUEST : BPA_NO_DATA_REQUEST;
            c.good_minor = c.data_expected ? BPA_DATA_RESPONSE : BPA_NO_DATA_RESPONSE;
            c.bad_minor = c.data_expected ? BPA_DATA_FAILURE : BPA_NO_DATA_FAILURE;
            c.cage_argument = a0;
            c.cage = a0;
            c.port = a1 | a2 << 8;
            c.request_length = request_length;
            c.data_offset = 2;
            break;
        case Method::pass_thru_vk:
            c.major = HS_FSP_MAJOR;
            c.request_minor = VK_BPA_PASSTHROUGH_REQUEST;
            c.good_minor =
                c.dca_passthrough ? VK_BPA_PASSTHROUGH_RESPONSE : FSP_PASSTHROUGH_RESPONSE;
            c.bad_minor = c.dca_passthrough ? VK_BPA_PASSTHROUGH_FAILURE : FSP_PASSTHROUGH_FAILURE;
            // Only the argument is set: `cage` keeps the 0 from Call{}, so 0 is expected back
            // whatever the caller passes.
            c.cage_argument = a0;
            c.port = a1 | a2 << 8;
            // A request_length of 65535 becomes 65511, and 24 + 65511 just fits the 16-bit field.
            c.request_length = std::min(request_length, LONGEST_VK_COMMAND);
            c.data_offset = FSP_HEADER_SIZE + 2;
            break;
    }
    return c;
}

}  // namespace

std::vector<Record> parseInput(const uint8_t* data, size_t size, size_t max_records) {
    std::vector<Record> records;
    Reader in(data, size);
    // Each round takes at least the op byte, so the loop ends. A record cut off by the end of the
    // input is still kept, with zeros for its missing fields and a shorter answer.
    while (!in.empty() && records.size() < max_records) {
        Record r;
        const unsigned char op = in.byte();
        r.fix = in.byte();
        r.piece = in.byte();
        // Declarators in one declaration are evaluated left to right, so the arguments are read in
        // order.
        const unsigned char a0 = in.byte(), a1 = in.byte(), a2 = in.byte();
        const unsigned short request_length = in.u16();
        r.call = describe(op, a0, a1, a2, request_length);
        r.answer = in.bytes(in.u24());
        records.push_back(std::move(r));
    }
    return records;
}

std::vector<unsigned char> fixedAnswer(const Record& record, const unsigned char* request) {
    std::vector<unsigned char> out = record.answer;
    const Call& c = record.call;
    // The fields are set in a whole header and copied back as far as the answer reaches: a
    // shorter answer stays short.
    const size_t head = std::min<size_t>(out.size(), HS_HEADER_SIZE);
    unsigned char wire[HS_HEADER_SIZE] = {};
    std::copy(out.begin(), out.begin() + static_cast<long>(head), wire);
    hwskit::Header h = hwskit::decodeHeader(wire);
    const hwskit::Header asked = hwskit::decodeHeader(request);
    if (record.fix & fix_mark)
        h.bop = HS_BOP;
    if (record.fix & fix_major)
        h.major = asked.major;
    // fix_failure counts only together with fix_minor.
    if (record.fix & fix_minor)
        h.minor = record.fix & fix_failure ? c.bad_minor : c.good_minor;
    // An answer of 94 bytes announces 64; one that ends inside the header announces 0. The cap is
    // applied before the cast narrows the size.
    if (record.fix & fix_length)
        h.length = static_cast<uint16_t>(std::min(out.size() - head, hwskit::HS_MAX_PAYLOAD));
    if (record.fix & fix_port)
        h.vport = asked.vport;
    if (record.fix & fix_cage)
        h.cage = asked.cage;
    if (record.fix & fix_correlator)
        std::memcpy(h.corr, asked.corr, HS_CORRELATOR_SIZE);
    hwskit::encodeHeader(h, wire);
    std::copy(wire, wire + head, out.begin());
    return out;
}

}  // namespace hwsfuzz
