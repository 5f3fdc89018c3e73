// The calls that the Client's tests make of every face: a mix of every kind of request, each
// made through the Client's own methods as well, and the results shown as text to compare.
#ifndef HWS_TEST_CALLS_H
#define HWS_TEST_CALLS_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client_options.h"
#include "hs_constants.h"
#include "hwsclient/client.h"
#include "hwskit/hex.h"

namespace hwstest {
namespace calls {

using hwsclient::Client;
using hwsclient::Reply;
using hwsclient::Request;
using hwsclient::Result;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

using hwstest::at;

inline Client connected(unsigned short port, milliseconds timeout = milliseconds(10000)) {
    auto client = Client::connect(at(port, timeout));
    EXPECT_TRUE(client) << client.error().message();
    return std::move(client).value();
}

inline Request version(Bytes data) {
    return Request::query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE,
                          std::move(data));
}

// Every kind of request, the older pass-throughs to an assembly that the simulator's fault
// rule delays.
inline std::vector<Request> mix(int count) {
    std::vector<Request> requests;
    for (int i = 0; i < count; ++i) {
        hwsclient::PassThru echo;
        echo.port = i % 2 ? 0x0102 : 0x0211;
        echo.newer = i % 2 == 0;
        echo.dca = true;
        echo.command = Bytes{static_cast<std::uint8_t>(i), 0x55};
        switch (i % 6) {
            case 0:
                requests.push_back(Request::bpaList());
                break;
            case 1:
                requests.push_back(Request::vkBpaList(1 + i % 2));
                break;
            case 2:
                requests.push_back(Request::fspList(1 + i % 2));
                break;
            case 3:
                requests.push_back(version({static_cast<std::uint8_t>(i)}));
                break;
            default:
                requests.push_back(Request::passThrough(echo));
                break;
        }
    }
    return requests;
}

// The result of `request` through the Client's own method.
inline Result<Reply> single(Client& client, const Request& request) {
    if (request.pass_through) {
        auto got = client.passThrough(request.command);
        if (!got)
            return got.error();
        return Reply{got.value().status, got.value().data};
    }
    auto got = client.query(request.minor, request.response, request.failure, request.data);
    if (!got)
        return got.error();
    return Reply{0, got.value()};
}

inline std::string shown(const Result<Reply>& result) {
    if (!result)
        return std::to_string(result.error().code()) + " " + result.error().message();
    return std::to_string(result.value().status) + " " +
           hwskit::toHex(result.value().data.data(), result.value().data.size());
}

}  // namespace calls
}  // namespace hwstest

#endif  // HWS_TEST_CALLS_H
