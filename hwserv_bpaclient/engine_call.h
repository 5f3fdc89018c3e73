// The Client's single calls over an Engine of depth 1: the request's payload stays the
// caller's until it is written, the answer's payload is read straight into the reply, and the
// errors are worded as a single call's.
#ifndef HWS_ENGINE_CALL_H
#define HWS_ENGINE_CALL_H

#include <sys/uio.h>

#include <chrono>
#include <cstdint>

#include "hwsclient/engine.h"
#include "request.h"

namespace hwsclient {

// Engine's friend: what only the single call asks of it.
struct EngineCall {
    // Makes `engine` (depth 1) the single call's: errors worded as its, no request kept for a
    // next connection.
    static void singleCalls(Engine& engine);
    // Queues `request`, its payload read from the caller's memory until written, named
    // `method` in its errors. Takes its correlator now; one too long completes at once (1204).
    static void submit(Engine& engine, const hws::Request& request, const char* method,
                       std::chrono::milliseconds timeout, Engine::Clock::time_point start);
    // The bytes to write next as up to 2 entries (the header, the caller's payload); the
    // number used.
    static int output(Engine& engine, iovec* entries);
    // The call that interrupt() ended completes with 1207, saying how far it had come.
    static void interrupted(Engine& engine);
    // The error of a call that interrupt() ended before any of its bytes was written.
    static Error interruptedUnwritten();
    // The driver closed the connection: the engine, with nothing in flight, has none.
    static void closed(Engine& engine);
    // The correlator number the next request takes.
    static void renumber(Engine& engine, std::int32_t next);
};

}  // namespace hwsclient

#endif  // HWS_ENGINE_CALL_H
