// Client::pipeline(): the engine driven over the Client's blocking socket with poll, a batch
// of requests in flight at once.
#ifndef HWS_PIPELINE_H
#define HWS_PIPELINE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hwsclient/client.h"
#include "io.h"

namespace hws {

// What the Client lends a batch: its connection and the way to a new one.
struct PipelineLink {
    int* fd;  // the socket, -1 when there is none
    // A new one in place of any open one, by the earlier of the connect timeout and the
    // deadline of the call.
    std::function<hwsclient::Result<int>(Deadline)> connect;
    std::function<void()> disconnect;  // closes it, fd -1
    // Waits for bytes and reads them into `data`: what recv gives, -1 with ETIMEDOUT once the
    // deadline has passed.
    std::function<ssize_t(void* data, std::size_t size, Deadline deadline)> receive;
    std::string host;  // the server, for the errors
    std::uint16_t port;
    std::chrono::milliseconds timeout;  // of each request, from when written
    std::int32_t* sequence;             // the Client's correlator numbers
};

// The results of `requests` in their order into `results`, at most `depth` written ahead of
// their answers; the replies' buffers already there are reused.
void runPipeline(PipelineLink& link, const std::vector<hwsclient::Request>& requests,
                 std::size_t depth, std::vector<hwsclient::Result<hwsclient::Reply>>& results);

}  // namespace hws

#endif  // HWS_PIPELINE_H
