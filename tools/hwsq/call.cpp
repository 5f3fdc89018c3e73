#include "call.h"

#include "HwServrComm.h"

namespace hwsq {

namespace {

Answer run(HwServrComm& comm, const Request& r) {
    Answer answer;
    // The library never writes to the request bytes it is given.
    unsigned char* data = const_cast<unsigned char*>(r.data.data());
    const auto length = static_cast<unsigned short>(r.data.size());
    unsigned char* result = nullptr;
    switch (r.method) {
        case Method::bpas:
            result = comm.retriveBpaList(&answer.rc);
            break;
        case Method::vkBpas:
            result = comm.retriveBpaList_VK(&answer.rc, r.connection_manager);
            break;
        case Method::fsps:
            result = comm.retriveFspList(&answer.rc, r.connection_manager);
            break;
        case Method::query:
            result =
                comm.retriveHSQuery(&answer.rc, r.request, r.response, r.failure, data, length);
            break;
        case Method::passThru:
            result = comm.retriveBpaPassThruCmd(&answer.rc, r.port, r.cage, r.data_expected, data,
                                                length, r.newer, r.dca);
            answer.completed = result != nullptr;
            if (answer.completed) {
                const size_t skipped = r.newer ? 26 : 2;
                answer.bytes.assign(result, result + (comm.getPayloadLength() - skipped));
            }
            return answer;
    }
    answer.completed = answer.rc == 0;
    if (answer.completed && result != nullptr)
        answer.bytes.assign(result, result + comm.getPayloadLength());
    return answer;
}

}  // namespace

Answer perform(const Request& request) {
    try {
        HwServrComm comm;
        return run(comm, request);
    } catch (int code) {
        Answer answer;
        answer.rc = code;
        return answer;
    }
}

}  // namespace hwsq
