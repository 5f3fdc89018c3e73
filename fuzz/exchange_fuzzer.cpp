// Fuzz target: arbitrary bytes, cut into arbitrary pieces, as the hardware server's side of
// one or more exchanges of every query method, through a real loopback connection, played
// once to each face of the library: HwServrComm, then hwsclient::Client. After each call it
// checks what the library promises its callers, and that both faces give the same results up
// to the first failure after which the Client connects again, or to the first call before
// which it replaces an idle connection that bytes came on; AddressSanitizer and LeakSanitizer
// check the rest.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HwServrComm.h"
#include "fuzz_input.h"
#include "hwsclient/client.h"
#include "hwskit/descriptors.h"
#include "played_server.h"
#include "quillet_capture.h"

using hwsfuzz::Call;
using hwsfuzz::Method;
using hwsfuzz::Record;

namespace {

// Records beyond this many exchanges add little but time.
const size_t MAX_EXCHANGES = 16;

hwsfuzz::PlayedServer* server = nullptr;
bool verbose = false;  // HWS_FUZZ_VERBOSE set: one line per call, for reading a corpus

[[noreturn]] void broken(const char* promise, size_t index, int rc) {
    fprintf(stderr, "hws fuzz: exchange %zu (rc=%d): %s\n", index, rc, promise);
    abort();
}

unsigned char* invoke(HwServrComm& client, const Call& c, unsigned char* buffer, int* rc) {
    switch (c.method) {
        case Method::bpa_list:
            return client.retriveBpaList(rc);
        case Method::bpa_list_vk:
            return client.retriveBpaList_VK(rc, c.connection_manager);
        case Method::fsp_list:
            return client.retriveFspList(rc, c.connection_manager);
        case Method::hs_query:
            return client.retriveHSQuery(rc, c.request_minor, c.good_minor, c.bad_minor, buffer,
                                         c.request_length);
        case Method::pass_thru:
        case Method::pass_thru_vk:
            return client.retriveBpaPassThruCmd(
                rc, c.port, c.cage_argument, c.data_expected, buffer, c.request_length,
                c.method == Method::pass_thru_vk, c.dca_passthrough);
    }
    return nullptr;
}

// The library's promises about the outcome of the `index`-th call on an instance.
void check(HwServrComm& client, const Call& c, size_t index, const unsigned char* result, int rc,
           size_t trace_records) {
    const unsigned char* buffer = client.getPayload();
    const size_t length = client.getPayloadLength();
    const bool pass_thru = c.method == Method::pass_thru || c.method == Method::pass_thru_vk;
    if (result == nullptr) {
        if (buffer != nullptr)
            broken("a null result leaves a buffer held", index, rc);
        if (rc == 0) {
            if (pass_thru)
                broken("a pass-through failed with result 0", index, rc);
            if (length != 0)
                broken("null with result 0 for an answer with payload", index, rc);
            if (!server->sentAnswer(c, index, nullptr, 0))
                broken("an empty success without an empty answer", index, rc);
            if (trace_records != 0)
                broken("a success wrote a trace record", index, rc);
        } else if (trace_records == 0) {
            broken("a failure wrote no trace record", index, rc);
        }
        return;
    }
    if (buffer == nullptr || result != buffer + c.data_offset)
        broken("the result is not the instance's buffer at its data offset", index, rc);
    if (pass_thru ? length < c.data_offset : length == 0)
        broken("the buffer is shorter than its data offset", index, rc);
    const int expected_rc = pass_thru ? buffer[c.data_offset - 2] : 0;
    if (rc != expected_rc)
        broken("a success with the wrong result code", index, rc);
    // Touches every byte of the buffer: a buffer shorter than announced is an over-read.
    if (!server->sentAnswer(c, index, buffer, length))
        broken("the buffer is not the payload of an answer to this request", index, rc);
    if (trace_records != 0)
        broken("a success wrote a trace record", index, rc);
}

// What a call of either face gave: the result code as the legacy face stores it (0, a failure's
// code, or the pass-through's status byte) and the data returned.
struct Outcome {
    int code;
    std::vector<unsigned char> data;
    bool operator==(const Outcome& o) const { return code == o.code && data == o.data; }
};

Outcome legacyOutcome(HwServrComm& client, const unsigned char* result, int rc) {
    if (result == nullptr)
        return {rc, {}};
    const unsigned char* end = client.getPayload() + client.getPayloadLength();
    return {rc, std::vector<unsigned char>(result, end)};
}

// A failure's code and message; an error about an answer must give back, from its message, the
// request it answered, whatever bytes the answer held.
template <class T>
std::pair<int, std::string> failureOf(const hwsclient::Result<T>& result, const char* method,
                                      size_t index) {
    if (result)
        return {0, ""};
    const hwsclient::Error& error = result.error();
    const std::string& text = error.message();
    const bool about_answer = text.rfind("answer rejected: ", 0) == 0 ||
                              text.rfind("failure answer of the hardware server", 0) == 0;
    if (about_answer && std::string(error.request().method) != method)
        broken("the Client's error about an answer does not state its request", index,
               error.code());
    return {error.code(), text};
}

// The same call through the Client, with the same request bytes, and its promises: a success
// returns what the server sent as the answer; a failure says what happened, and one that
// leaves the stream unknown closes the connection.
Outcome invokeClient(hwsclient::Client& client, const Call& c,
                     const std::vector<unsigned char>& request, size_t index) {
    Outcome out{0, {}};
    std::pair<int, std::string> failure;
    if (c.method == Method::pass_thru || c.method == Method::pass_thru_vk) {
        hwsclient::PassThru command;
        command.port = c.port;
        command.cage = c.cage_argument;
        command.data_expected = c.data_expected;
        command.newer = c.method == Method::pass_thru_vk;
        command.dca = c.dca_passthrough;
        command.command = request;
        auto reply = client.passThrough(command);
        failure = failureOf(reply, "passThrough", index);
        if (reply)
            out = {reply.value().status, reply.value().data};
    } else {
        auto got = c.method == Method::bpa_list ? client.bpaList()
                   : c.method == Method::bpa_list_vk
                       ? client.vkBpaList(static_cast<uint32_t>(c.connection_manager))
                   : c.method == Method::fsp_list
                       ? client.fspList(static_cast<uint32_t>(c.connection_manager))
                       : client.query(c.request_minor, c.good_minor, c.bad_minor, request);
        const char* const method = c.method == Method::bpa_list      ? "bpaList"
                                   : c.method == Method::bpa_list_vk ? "vkBpaList"
                                   : c.method == Method::fsp_list    ? "fspList"
                                                                     : "query";
        failure = failureOf(got, method, index);
        if (got)
            out.data = got.value();
    }
    if (failure.first != 0) {
        out.code = failure.first;
        if (failure.second.empty())
            broken("the Client's error has no message", index, out.code);
        // A failure answer may carry any return code, one that reads like the library's too.
        const int code = failure.first;
        const bool answered = failure.second.rfind("failure answer of the hardware server", 0) == 0;
        if (!answered && (code == 1202 || code == 1205 || code == 1206) &&
            client.nativeHandle() >= 0)
            broken("a failure of unknown effect left the connection open", index, code);
        return out;
    }
    // The pass-through's data sits behind the bytes up to its status byte and a skipped byte.
    std::vector<unsigned char> payload(c.data_offset, 0);
    payload.insert(payload.end(), out.data.begin(), out.data.end());
    if (!server->sentAnswer(c, index, payload.data(), payload.size(), c.data_offset))
        broken("the Client's answer is not the payload of an answer to this request", index, 0);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    server = new hwsfuzz::PlayedServer();
    verbose = getenv("HWS_FUZZ_VERBOSE") != nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<Record> records = hwsfuzz::parseInput(data, size, MAX_EXCHANGES);
    const int descriptors = hwskit::openDescriptorCount();
    server->start(&records, static_cast<pid_t>(syscall(SYS_gettid)));
    // libFuzzer's timer would interrupt the client's connect and waits, which the library
    // reports as it should (1201, a trace record); its handler runs on the server's thread.
    sigset_t timer, previous;
    sigemptyset(&timer);
    sigaddset(&timer, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &timer, &previous);
    std::vector<std::vector<unsigned char>> requests(records.size());
    for (size_t index = 0; index < records.size(); ++index) {
        requests[index].resize(records[index].call.request_length);
        for (size_t i = 0; i < requests[index].size(); ++i)
            requests[index][i] = static_cast<unsigned char>(i * 7 + index);
    }
    std::vector<Outcome> legacy;
    try {
        HwServrComm client;
        for (size_t index = 0; index < records.size(); ++index) {
            const Call& c = records[index].call;
            std::unique_ptr<unsigned char[]> request;
            if (c.request_length > 0) {
                request.reset(new unsigned char[c.request_length]);
                std::copy(requests[index].begin(), requests[index].end(), request.get());
            }
            int rc = -1;
            quillet_capture_start();
            const unsigned char* result = invoke(client, c, request.get(), &rc);
            const size_t trace_records = quillet_capture_stop().size();
            server->callDone();
            if (verbose)
                fprintf(stderr, "hws fuzz: exchange %zu, method %d: rc=%d, %s, %lu bytes\n", index,
                        static_cast<int>(c.method), rc, result ? "buffer" : "null",
                        client.getPayloadLength());
            check(client, c, index, result, rc, trace_records);
            legacy.push_back(legacyOutcome(client, result, rc));
        }
    } catch (int rc) {
        broken("the constructor threw", 0, rc);
    }
    server->finish();

    // The same records to the Client, which connects again after a failure of unknown effect.
    server->start(&records, static_cast<pid_t>(syscall(SYS_gettid)));
    {
        hwsclient::Options options;
        options.host = "127.0.0.1";
        options.timeout = std::chrono::seconds(30);
        auto connected = hwsclient::Client::connect(options);
        if (!connected)
            broken("the Client did not connect", 0, connected.error().code());
        hwsclient::Client& client = connected.value();
        bool in_step = true;  // both faces have read the same stream so far
        for (size_t index = 0; index < records.size(); ++index) {
            const Outcome out = invokeClient(client, records[index].call, requests[index], index);
            server->callDone();
            if (verbose)
                fprintf(stderr, "hws fuzz: Client exchange %zu: code=%d, %zu bytes\n", index,
                        out.code, out.data.size());
            // Bytes that came after an answer make the Client replace its idle connection before
            // the next request, where the legacy face takes them for its answer: from there the
            // two faces read different streams. While in step the Client has made one connection.
            in_step = in_step && server->connections() <= 1;
            if (in_step && !(out == legacy[index]))
                broken("the faces disagree about an answer", index, out.code);
            const bool pass_thru = records[index].call.method == Method::pass_thru ||
                                   records[index].call.method == Method::pass_thru_vk;
            const bool own_failure = out.data.empty() && out.code >= 1200 && out.code <= 1206;
            in_step = in_step && client.nativeHandle() >= 0 && (pass_thru || !own_failure);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    server->finish();
    if (hwskit::openDescriptorCount() != descriptors)
        broken("a descriptor was left open", records.size(), 0);
    return 0;
}
