// Construction, destruction and the connection to the hardware server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "HwServrComm.h"
#include "trace_record.h"

namespace {

const unsigned short HWS_PORT = 8877;

// Thread-safe lookup of `name`: the official name and the first IPv4 address, as the
// resolver gives them. False when the resolver has no entry.
bool resolveHost(const char* name, std::string* official, in_addr* first_address) {
    std::vector<char> scratch(1024);
    hostent entry{};
    hostent* result = nullptr;
    int resolver_error = 0;
    for (;;) {
        int rc =
            gethostbyname_r(name, &entry, scratch.data(), scratch.size(), &result, &resolver_error);
        if (rc != ERANGE || scratch.size() >= 1u << 20)
            break;
        scratch.resize(scratch.size() * 2);
    }
    if (result == nullptr)
        return false;
    if (official)
        *official = result->h_name ? result->h_name : "";
    if (first_address) {
        if (result->h_addrtype != AF_INET || result->h_length != 4 ||
            result->h_addr_list == nullptr || result->h_addr_list[0] == nullptr)
            return false;
        std::memcpy(first_address, result->h_addr_list[0], 4);
    }
    return true;
}

}  // namespace

HwServrComm::HwServrComm()
    : socket_fd(-1),
      address{},
      seq_num(0),
      major_opcode(0),
      minor_opcode(0),
      payload_length(0),
      hw_server_port(0),
      cage_id(0),
      reserved(0),
      client_correlator{},
      payload(nullptr) {
    FD_ZERO(&read_set);
    const std::string hostname = "localhost";
    const std::string hname = "localhost";

    // Two lookups of the same name, as the hardware server's clients have always made them:
    // the first gives the host name that every record carries, and its failure is not an
    // error; only the second, whose address is connected to, decides.
    if (!resolveHost(hname.c_str(), &current_hostname, nullptr))
        current_hostname = "localhost";

    in_addr server_address{};
    if (!resolveHost(hostname.c_str(), nullptr, &server_address)) {
        HWS_TRACE("HwServrComm::HwServrComm: unable to resolve hostname. errno=%d-%s, rc=%d", errno,
                  strerror(errno), HWS_RC_NO_HOSTNAME);
        throw static_cast<int>(HWS_RC_NO_HOSTNAME);
    }

    socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr = server_address;
    address.sin_port = htons(HWS_PORT);

    if (connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
        HWS_TRACE("HwServrComm::HwServrComm: failed to connect to hws socket. errno=%d-%s, rc=%d",
                  errno, strerror(errno), HWS_RC_NO_CONNECTION);
        if (socket_fd >= 0)
            close(socket_fd);
        throw static_cast<int>(HWS_RC_NO_CONNECTION);
    }

    fcntl(socket_fd, F_SETFL, O_NONBLOCK);
}

HwServrComm::~HwServrComm() {
    if (payload)
        deletePayload();
    close(socket_fd);
}

void HwServrComm::deletePayload() {
    delete[] payload;
    payload = nullptr;
}

unsigned long HwServrComm::getPayloadLength() {
    return static_cast<unsigned long>(payload_length);
}

unsigned char* HwServrComm::getPayload() {
    return payload;
}

int HwServrComm::reconnect() {
    const int rc = connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int saved_errno = errno;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
    errno = saved_errno;
    if (rc == -1) {
        HWS_TRACE(
            "HwServrComm::reconnect: failed to reconnect socket to hardware-server. addr=%s. errno=%d-%s, rc=%d",
            dotted, errno, strerror(errno), HWS_RC_NO_CONNECTION);
        return HWS_RC_NO_CONNECTION;
    }
    HWS_TRACE("HwServrComm::reconnect: reconnect socket.");
    return 0;
}
