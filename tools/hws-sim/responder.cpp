#include "responder.h"

#include <algorithm>
#include <cstring>

#include "request.h"

namespace {

using hws::INNER_EYECATCHER;
using hws::INNER_HEADER_SIZE;

// In every triple of codes the response is the request + 1 and the failure the request + 2;
// a minor that no triple names is failed the same way.
unsigned char responseOf(unsigned char request) {
    return static_cast<unsigned char>(request + 1);
}
unsigned char failureOf(unsigned char request) {
    return static_cast<unsigned char>(request + 2);
}

Answer failure(const Header& request, unsigned char failure_minor, uint32_t rc) {
    Answer answer = replyTo(request, failure_minor, failure_minor);
    makeFailure(answer, rc);
    return answer;
}

// The status byte and the skipped byte, then the data: canned, or the command echoed (cut
// to what fits, `room`). An answer to a command that asks for no data carries none.
void assemblyAnswer(Answer& answer, const PowerAssembly& assembly, const unsigned char* command,
                    size_t size, bool with_data, size_t room) {
    const CannedAnswer* canned = assembly.answerTo(command, size);
    answer.head.push_back(canned ? canned->status : 0);
    answer.head.push_back(0);
    if (!with_data)
        return;
    answer.body = canned ? canned->data.data() : command;
    answer.body_size = std::min(canned ? canned->data.size() : size, room);
}

}  // namespace

Answer replyTo(const Header& request, unsigned char minor, unsigned char failure_minor) {
    Answer answer;
    answer.header.bop = HS_BOP;
    answer.header.major = request.major;
    answer.header.minor = minor;
    answer.header.vport = request.vport;
    answer.header.cage = request.cage;
    answer.header.trailer = 0;
    std::memcpy(answer.header.corr, request.corr, HS_CORRELATOR_SIZE);
    answer.failure_minor = failure_minor;
    return answer;
}

void makeFailure(Answer& answer, uint32_t rc) {
    answer.header.minor = answer.failure_minor;
    answer.head.assign(4, 0);
    putLe32(answer.head.data(), rc);
    answer.body = nullptr;
    answer.body_size = 0;
}

Answer Responder::answer(const Header& request, const unsigned char* payload) const {
    switch (request.major) {
        case HS_QUERY:
            return query(request, payload);
        case HS_BPA_PASS_THROUGH:
            return olderPassThrough(request, payload);
        case HS_FSP_MAJOR:
            return newerPassThrough(request, payload);
        default:
            return failure(request, failureOf(request.minor), HS_INVALID_MAJOR_OPCODE);
    }
}

Answer Responder::query(const Header& request, const unsigned char* payload) const {
    const unsigned char minor = request.minor;
    if (!isQueryRequest(minor))
        return failure(request, failureOf(minor), HS_INVALID_MINOR_OPCODE);
    if (request.vport != 0 && !inventory_.vports.count(request.vport))
        return failure(request, failureOf(minor), HS_BAD_VPORT);
    if (Inventory::takesManager(minor) && request.length != 4)
        return failure(request, failureOf(minor), HS_INVALID_PAYLOAD);
    Answer answer = replyTo(request, responseOf(minor), failureOf(minor));
    // A query the inventory has nothing for is answered with an empty list.
    if (const Bytes* data = inventory_.queryAnswer(minor, payload)) {
        answer.body = data->data();
        answer.body_size = data->size();
    }
    return answer;
}

Answer Responder::olderPassThrough(const Header& request, const unsigned char* payload) const {
    const unsigned char minor = request.minor;
    if (minor != BPA_DATA_REQUEST && minor != BPA_NO_DATA_REQUEST) {
        return failure(request, failureOf(minor), HS_INVALID_MINOR_OPCODE);
    }
    const PowerAssembly* assembly =
        inventory_.assembly(request.vport, PowerAssembly::Generation::older);
    if (!assembly)
        return failure(request, failureOf(minor), HS_BAD_VPORT);
    Answer answer = replyTo(request, responseOf(minor), failureOf(minor));
    assemblyAnswer(answer, *assembly, payload, request.length, minor == BPA_DATA_REQUEST,
                   HS_MAX_PAYLOAD - 2);
    return answer;
}

Answer Responder::newerPassThrough(const Header& request, const unsigned char* payload) const {
    if (request.minor != VK_BPA_PASSTHROUGH_REQUEST) {
        return failure(request, failureOf(request.minor), HS_INVALID_MINOR_OPCODE);
    }
    const PowerAssembly* assembly =
        inventory_.assembly(request.vport, PowerAssembly::Generation::newer);
    if (!assembly)
        return failure(request, inventory_.unknown_vport_failure, HS_BAD_VPORT);
    // The inner header has to announce the length that the packet header carries.
    if (request.length < INNER_HEADER_SIZE || getBe32(payload) != INNER_EYECATCHER ||
        getBe32(payload + 4) != request.length) {
        return failure(request, assembly->failure_minor, HS_INVALID_PAYLOAD);
    }
    Answer answer = replyTo(request, assembly->response_minor, assembly->failure_minor);
    answer.head.assign(payload, payload + INNER_HEADER_SIZE);
    assemblyAnswer(answer, *assembly, payload + INNER_HEADER_SIZE,
                   request.length - INNER_HEADER_SIZE, true,
                   HS_MAX_PAYLOAD - hws::passThroughDataAt(true));
    // The answer's inner header is the request's, announcing the answer's own length.
    putBe32(answer.head.data() + 4, static_cast<uint32_t>(answer.payloadSize()));
    return answer;
}
