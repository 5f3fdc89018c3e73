#include "call.h"

#include <hwsclient/client.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "HwServrComm.h"
#include "exit_status.h"

namespace hwsq {

namespace {

Answer payloadAnswer(HwServrComm& comm, int rc, const unsigned char* result) {
    Answer answer;
    answer.rc = rc;
    answer.completed = rc == 0;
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
        answer.completed = result != nullptr;
        answer.status = answer.completed;
        if (answer.completed) {
            // The answer data follows the status and, in the newer form, its inner header.
            const size_t skipped = c.newer ? 26 : 2;
            answer.bytes.assign(result, result + (comm_.getPayloadLength() - skipped));
        }
        return answer;
    }

  private:
    HwServrComm comm_;
};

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
    return answer;
}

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
        hwsclient::PassThru command;
        command.port = c.port;
        command.cage = c.cage;
        command.data_expected = c.data_expected;
        command.newer = c.newer;
        command.dca = c.dca;
        command.command = c.command;
        auto reply = client_.passThrough(command);
        if (!reply)
            return failed(reply.error());
        Answer answer;
        answer.completed = true;
        answer.status = true;
        answer.rc = reply.value().status;
        answer.bytes = std::move(reply.value().data);
        return answer;
    }

  private:
    hwsclient::Client client_;
};

}  // namespace

Endpoint parseEndpoint(const std::string& text) {
    const auto bad = [&text](const std::string& why) {
        return UsageError("--connect: '" + text + "' " + why +
                          "; give HOST:PORT, a name or an IPv4 literal, or [IPv6]:PORT");
    };
    std::string host;
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw bad("has no closing bracket followed by a port");
        host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string::npos)
            throw bad("has no port");
        host = text.substr(0, colon);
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

Answer perform(const Call& call, const std::optional<Endpoint>& endpoint, double timeout_seconds) {
    if (!endpoint) {
        try {
            LegacyFace face;
            return call(face);
        } catch (int code) {
            Answer answer;
            answer.rc = code;
            return answer;
        }
    }
    using namespace std::chrono;
    hwsclient::Options options;
    options.host = endpoint->host;
    options.port = endpoint->port;
    // One deadline for the whole command: the connection takes from it, the call the rest.
    const auto start = steady_clock::now();
    const auto limit = duration_cast<milliseconds>(duration<double>(timeout_seconds));
    if (timeout_seconds > 0)
        options.connect_timeout = options.timeout = std::max(limit, milliseconds(1));
    auto connected = hwsclient::Client::connect(options);
    if (!connected)
        return failed(connected.error());
    ClientFace face(std::move(connected).value());
    if (timeout_seconds > 0) {
        const auto spent = duration_cast<milliseconds>(steady_clock::now() - start);
        face.setTimeout(std::max(limit - spent, milliseconds(1)));
    }
    return call(face);
}

}  // namespace hwsq
