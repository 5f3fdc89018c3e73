// Requests as values, made from the protocol core's requests so that they send the same bytes.
#include "request_value.h"

#include <utility>

namespace hwsclient {

namespace {

// A query as the core makes it: its minors, and its own bytes as the request's data.
Request queryOf(const hws::Request& wire) {
    Request request;
    request.minor = wire.minor;
    request.response = wire.good_minor;
    request.failure = wire.bad_minor;
    request.data.assign(wire.own, wire.own + wire.own_length);
    return request;
}

}  // namespace

Request Request::bpaList() {
    return queryOf(hws::bpaListRequest());
}

Request Request::vkBpaList(std::uint32_t connection_manager) {
    return queryOf(hws::vkBpaListRequest(connection_manager));
}

Request Request::fspList(std::uint32_t connection_manager) {
    return queryOf(hws::fspListRequest(connection_manager));
}

Request Request::query(std::uint8_t request, std::uint8_t response, std::uint8_t failure,
                       std::vector<std::uint8_t> data) {
    Request value = queryOf(hws::queryRequest(request, response, failure, nullptr, 0));
    value.data = std::move(data);
    return value;
}

Request Request::passThrough(PassThru command) {
    Request request;
    request.pass_through = true;
    request.command = std::move(command);
    return request;
}

}  // namespace hwsclient

namespace hws {

Request wireRequest(const hwsclient::Request& request) {
    if (request.pass_through) {
        const hwsclient::PassThru& c = request.command;
        return passThroughRequest(c.port, c.cage, c.data_expected, c.newer, c.dca, c.command.data(),
                                  c.command.size());
    }
    return queryRequest(request.minor, request.response, request.failure, request.data.data(),
                        request.data.size());
}

}  // namespace hws
