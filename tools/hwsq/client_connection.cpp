// The Client's face: hwsclient::Client, its results turned into Answers, and the capture of
// the request that a call would send, for a batch.
#include <utility>

#include "connections.h"

namespace hwsq {

Answer failed(const hwsclient::Error& error) {
    Answer answer;
    answer.rc = error.code();
    answer.detail = error.message();
    answer.about_answer = *error.request().method != 0;
    answer.rejection = error.rejection();
    answer.during_connect = error.duringConnect();
    return answer;
}

namespace {

Answer listAnswer(hwsclient::Result<std::vector<std::uint8_t>> result) {
    if (!result)
        return failed(result.error());
    Answer answer;
    answer.completed = true;
    answer.bytes = std::move(result).value();
    // Measured on answer.bytes, because the vector inside result has been moved from by now.
    answer.length = answer.bytes.size();
    return answer;
}

// A pass-through's status and data, `skipped` bytes of its payload before the data.
Answer statusAnswer(int status, std::vector<std::uint8_t> data, size_t skipped) {
    Answer answer;
    answer.completed = true;
    answer.status = true;
    answer.rc = status;
    answer.bytes = std::move(data);
    // length covers the whole payload, so the bytes ahead of the data are added back: 16 data
    // bytes after 4 skipped ones give 20, while bytes.size() stays 16.
    answer.length = answer.bytes.size() + skipped;
    return answer;
}

// The Connection that makes no call: it takes down the request a call would send, as a value.
class RequestCapture final : public Connection {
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
        return take(hwsclient::Request::passThrough(c));
    }
    bool closed() const override { return false; }
    int descriptor() const override { return -1; }
    hwsclient::Request request;

  private:
    // Overwrites what an earlier call recorded, so only the last request remains. The Answer is a
    // default one, with completed false, and tells nothing about an exchange.
    Answer take(hwsclient::Request made) {
        request = std::move(made);
        return Answer();
    }
};

}  // namespace

Answer ClientConnection::bpaList() {
    return listAnswer(client_.bpaList());
}

Answer ClientConnection::vkBpaList(uint32_t manager) {
    return listAnswer(client_.vkBpaList(manager));
}

Answer ClientConnection::fspList(uint32_t manager) {
    return listAnswer(client_.fspList(manager));
}

Answer ClientConnection::query(const QueryCodes& q, const Bytes& payload) {
    return listAnswer(client_.query(q.request, q.response, q.failure, payload));
}

Answer ClientConnection::passThrough(const PassThruCommand& c) {
    auto reply = client_.passThrough(c);
    if (!reply)
        return failed(reply.error());
    return statusAnswer(reply.value().status, std::move(reply.value().data),
                        hws::passThroughDataAt(c.newer));
}

std::vector<Answer> ClientConnection::pipeline(const Call& call, unsigned long count,
                                               unsigned depth) {
    RequestCapture capture;
    // Run for its side effect on capture; the returned Answer is dropped.
    call(capture);
    const hwsclient::Request& request = capture.request;
    const size_t skip = hws::passThroughDataAt(request.command.newer);
    std::vector<Answer> answers;
    // Each of the count results is judged by itself, so a failed exchange becomes an Answer in its
    // own place and the ones after it are still converted.
    for (auto& result : client_.pipeline(std::vector<hwsclient::Request>(count, request), depth)) {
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

}  // namespace hwsq
