// How the simulator names a TCP end in its log and on standard output.
#ifndef HWS_SIM_ENDPOINT_TEXT_H
#define HWS_SIM_ENDPOINT_TEXT_H

#include <asio.hpp>
#include <string>

// "ADDR:PORT", with the address in brackets for IPv6.
inline std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

#endif  // HWS_SIM_ENDPOINT_TEXT_H
