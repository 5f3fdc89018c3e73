#include "call.h"

#include "HwServrComm.h"

namespace hwsq {

Answer payloadAnswer(HwServrComm& comm, int rc, const unsigned char* result) {
    Answer answer;
    answer.rc = rc;
    answer.completed = rc == 0;
    if (answer.completed)
        answer.length = comm.getPayloadLength();
    if (answer.completed && result != nullptr)
        answer.bytes.assign(result, result + comm.getPayloadLength());
    return answer;
}

}  // namespace hwsq
