/*
 * Runs calls against a hardware server through one of two backends and brings every outcome into
 * the form of an Answer. Without an endpoint, Link holds a LegacyFace around HwServrComm; with
 * one, a ClientFace around hwsclient::Client, and the casts in Link rest on that pairing. open
 * must have succeeded before call or pipeline, since both use the face unchecked. A batch first
 * runs its call on a Capture to learn the request, then sends copies of it through the client. The
 * deadline set at construction is shared by connections, calls and batches to an endpoint.
 */
#include "call.h"

#include <hwsclient/client.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "HwServrComm.h"
#include "exit_status.h"

namespace hwsq {

namespace {

// The answer data of a pass-through follows the status and, in the newer form, its inner
// header.
size_t skipped(const PassThruCommand& command) {
    // The status takes 2 bytes and the inner header 24, hence 26 in the newer form.
    return command.newer ? 26 : 2;
}

// To be called right after the library call on the same `comm`, whose payload length it reads. A
// null `result` with rc 0 still completes: the length is set and the bytes stay empty.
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

class LegacyFace final : public Face {
  public:
    Answer bpaList() override {
        int rc = 0;
        unsigned char* list = comm_.retriveBpaList(&rc);
        return payloadAnswer(comm_, rc, list);
    }
    Answer vkBpaList(uint32_t manager) override {
        int rc = 0;
        unsigned char* list = comm_.retriveBpaList_VK(&rc, manager);
        return payloadAnswer(comm_, rc, list);
    }
    Answer fspList(uint32_t manager) override {
        int rc = 0;
        unsigned char* list = comm_.retriveFspList(&rc, manager);
        return payloadAnswer(comm_, rc, list);
    }
    Answer query(const QueryCodes& q, const Bytes& payload) override {
        // The library takes a pointer it could write through, so it gets a copy and the caller's
        // payload stays const. The length goes as 16 bits, so the payload may hold 65,535 bytes at
        // most.
        Bytes request = payload;
        int rc = 0;
        unsigned char* answer =
            comm_.retriveHSQuery(&rc, q.request, q.response, q.failure, request.data(),
                                 static_cast<unsigned short>(request.size()));
        return payloadAnswer(comm_, rc, answer);
    }
    Answer passThrough(const PassThruCommand& c) override {
        Bytes command = c.command;
        Answer answer;
        unsigned char* result = comm_.retriveBpaPassThruCmd(
            &answer.rc, c.port, c.cage, c.data_expected, command.data(),
            static_cast<unsigned short>(command.size()), c.newer, c.dca);
        // A non-null result marks success here, not rc 0, because rc carries the status value of a
        // pass-through that completed.
        answer.completed = result != nullptr;
        answer.status = answer.completed;
        if (answer.completed) {
            answer.length = comm_.getPayloadLength();
            // The payload length counts the skipped bytes but `result` is copied as data alone: a
            // newer-form payload of 30 bytes leaves 30 - 26 = 4 to copy.
            answer.bytes.assign(result, result + (*answer.length - skipped(c)));
        }
        return answer;
    }
    // An instance never reconnects; Link replaces it after a lost connection.
    bool closed() const override { return false; }

  private:
    HwServrComm comm_;
};

// `completed` keeps its default of false, which is how callers tell this from an answer, whatever
// the code.
Answer failed(const hwsclient::Error& error) {
    Answer answer;
    answer.rc = error.code();
    answer.detail = error.message();
    return answer;
}

Answer listAnswer(const hwsclient::Result<std::vector<std::uint8_t>>& result) {
    if (!result)
        return failed(result.error());
    Answer answer;
    answer.completed = true;
    answer.bytes = result.value();
    answer.length = answer.bytes.size();
    return answer;
}

hwsclient::PassThru clientCommand(const PassThruCommand& c) {
    hwsclient::PassThru command;
    command.port = c.port;
    command.cage = c.cage;
    command.data_expected = c.data_expected;
    command.newer = c.newer;
    command.dca = c.dca;
    command.command = c.command;
    return command;
}

// A pass-through's status and data, `skipped` bytes of its payload before the data.
Answer statusAnswer(int status, std::vector<std::uint8_t> data, size_t skipped) {
    Answer answer;
    answer.completed = true;
    answer.status = true;
    answer.rc = status;
    answer.bytes = std::move(data);
    // Measured on answer.bytes, as `data` has been moved from. Adding the skipped bytes gives the
    // whole payload's length, as LegacyFace reports it: 4 data bytes in the newer form make 30.
    answer.length = answer.bytes.size() + skipped;
    return answer;
}

// The Face that makes no call: it takes down the request a call would send, as a value.
class Capture final : public Face {
  public:
    Answer bpaList() override { return take(hwsclient::Request::bpaList()); }
    Answer vkBpaList(uint32_t manager) override {
        return take(hwsclient::Request::vkBpaList(manager));
    }
    Answer fspList(uint32_t manager) override { return take(hwsclient::Request::fspList(manager)); }
    Answer query(const QueryCodes& q, const Bytes& payload) override {
        return take(hwsclient::Request::query(q.request, q.response, q.failure, payload));
    }
    Answer passThrough(const PassThruCommand& c) override {
        return take(hwsclient::Request::passThrough(clientCommand(c)));
    }
    bool closed() const override { return false; }
    // Holds the request of the latest call made on this face; an earlier one is overwritten.
    hwsclient::Request request;

  private:
    // The Answer returned is an empty placeholder, not completed and with rc 0; Link::pipeline
    // ignores it.
    Answer take(hwsclient::Request made) {
        request = std::move(made);
        return Answer();
    }
};

class ClientFace final : public Face {
  public:
    explicit ClientFace(hwsclient::Client client) : client_(std::move(client)) {}
    void setTimeout(std::chrono::milliseconds timeout) { client_.setTimeout(timeout); }
    Answer bpaList() override { return listAnswer(client_.bpaList()); }
    Answer vkBpaList(uint32_t manager) override { return listAnswer(client_.vkBpaList(manager)); }
    Answer fspList(uint32_t manager) override { return listAnswer(client_.fspList(manager)); }
    Answer query(const QueryCodes& q, const Bytes& payload) override {
        return listAnswer(client_.query(q.request, q.response, q.failure, payload));
    }
    Answer passThrough(const PassThruCommand& c) override {
        auto reply = client_.passThrough(clientCommand(c));
        if (!reply)
            return failed(reply.error());
        return statusAnswer(reply.value().status, std::move(reply.value().data), skipped(c));
    }
    // `count` times `request`, up to `depth` in flight; the answers in order.
    std::vector<Answer> pipeline(const hwsclient::Request& request, unsigned count,
                                 unsigned depth) {
        // One value serves the whole batch, since its requests are copies of one another; it is
        // used for pass-throughs only.
        const size_t skip = request.command.newer ? 26 : 2;
        std::vector<Answer> answers;
        // A failed exchange becomes a failed Answer in its own place, so the position in the
        // result still tells which exchange it was.
        for (auto& result :
             client_.pipeline(std::vector<hwsclient::Request>(count, request), depth)) {
            if (!result)
                answers.push_back(failed(result.error()));
            else if (request.pass_through)
                answers.push_back(
                    statusAnswer(result.value().status, std::move(result.value().data), skip));
            else
                answers.push_back(listAnswer(std::move(result.value().data)));
        }
        return answers;
    }
    // It reconnects by itself in the next call.
    bool closed() const override { return client_.nativeHandle() < 0; }

  private:
    hwsclient::Client client_;
};

}  // namespace

// Splits the text at the colon before the port. For [::1]:8877 the bracket closes at index 4, so
// the host is the 3 characters from index 1 and the port starts after the colon at index 5.
Endpoint parseEndpoint(const std::string& text) {
    const auto bad = [&text](const std::string& why) {
        return UsageError("--connect: '" + text + "' " + why +
                          "; give HOST:PORT, a name or an IPv4 literal, or [IPv6]:PORT");
    };
    std::string host;
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        // The size is tested before the character after the bracket is read, so "[::1]" alone is
        // refused without reading past the text.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw bad("has no closing bracket followed by a port");
        host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string::npos)
            throw bad("has no port");
        host = text.substr(0, colon);
        // The split is at the last colon, so another one in the host means a bare IPv6 address:
        // ::1:80 could be an address alone or an address and a port.
        if (host.find(':') != std::string::npos)
            throw bad("needs brackets around an IPv6 address");
    }
    if (host.empty())
        throw bad("has no host");
    const uint32_t port = parseNumber(text.substr(colon + 1), 65535, "--connect's port");
    if (port == 0)
        throw bad("has port 0");
    return {host, static_cast<uint16_t>(port)};
}

// The deadline runs from here, not from the first connection. With a timeout of 0 it has passed at
// once, so its users test timeout_seconds_ > 0 first and take 0 as no limit.
Link::Link(std::optional<Endpoint> endpoint, double timeout_seconds)
    : endpoint_(std::move(endpoint)),
      timeout_seconds_(timeout_seconds),
      deadline_(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(timeout_seconds))) {}

Link::~Link() = default;

std::chrono::milliseconds Link::remaining() const {
    using namespace std::chrono;
    // Rounds up and never goes below 1 ms: 2.3 ms left gives 3, and a deadline already past gives
    // 1 instead of zero or a negative timeout. expired() is what tells that the time is over.
    return std::max(ceil<milliseconds>(deadline_ - steady_clock::now()), milliseconds(1));
}

// Keeps a face that exists, even a closed one, as the client reconnects in its next call.
// `failed_answer` is written only when false is returned.
bool Link::open(Answer& failed_answer) {
    if (face_)
        return true;
    if (!endpoint_) {
        try {
            // If construction throws an int, face_ stays null and the int becomes the answer's rc.
            face_ = std::make_unique<LegacyFace>();
            made_ = 0;
        } catch (int code) {
            failed_answer = Answer();
            failed_answer.rc = code;
        }
        return face_ != nullptr;
    }
    hwsclient::Options options;
    options.host = endpoint_->host;
    options.port = endpoint_->port;
    // One deadline for the whole command: each connection and call takes what is left of it.
    if (timeout_seconds_ > 0)
        options.connect_timeout = options.timeout = remaining();
    auto connected = hwsclient::Client::connect(options);
    if (!connected) {
        failed_answer = failed(connected.error());
        return false;
    }
    face_ = std::make_unique<ClientFace>(std::move(connected).value());
    // made_ counts the exchanges since this face was opened, so a new face starts from 0.
    made_ = 0;
    return true;
}

Answer Link::call(const Call& call) {
    // Set again before each call, because earlier calls and any pauses between them have used up
    // part of the time.
    if (endpoint_ && timeout_seconds_ > 0)
        static_cast<ClientFace&>(*face_).setTimeout(remaining());
    Answer answer = call(*face_);
    ++made_;
    // Drops a legacy instance after a failure in this range of codes, so that the next open()
    // builds a new one. Requiring !completed spares the connection when a pass-through's status
    // value merely falls in the range.
    if (!endpoint_ && !answer.completed && answer.rc >= HWS_RC_BAD_RESPONSE &&
        answer.rc <= HWS_RC_CONNECTION_CLOSED)
        face_.reset();
    return answer;
}

// Only for a Link with an endpoint, as the face is cast to ClientFace. `call` should make a single
// request, the one that is then sent `count` times.
std::vector<Answer> Link::pipeline(const Call& call, unsigned count, unsigned depth) {
    Capture capture;
    call(capture);
    auto& client = static_cast<ClientFace&>(*face_);
    if (timeout_seconds_ > 0)
        client.setTimeout(remaining());
    // Counts the whole batch up front, including exchanges that turn out to fail, just as call()
    // counts failed ones.
    made_ += count;
    return client.pipeline(capture.request, count, depth);
}

// True also before the first open() and after call() has dropped a legacy instance.
bool Link::lost() const {
    return !face_ || face_->closed();
}

bool Link::expired() const {
    // Without an endpoint this is false even when a timeout was given.
    return endpoint_ && timeout_seconds_ > 0 && std::chrono::steady_clock::now() >= deadline_;
}

}  // namespace hwsq
