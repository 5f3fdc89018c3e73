// Reading a packet capture of the server's port: libpcap hands over the packets, this file
// finds the TCP segments in them, puts each connection's two byte streams back together and
// splits them into messages.
#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <map>
#include <memory>

#include "traffic.h"

namespace {

const unsigned short SERVER_PORT = 8877;

// One direction's TCP payload as captured, before it is put in order.
struct Segment {
    uint64_t offset;  // in the direction's stream
    Bytes data;
    double at;
};

struct Direction {
    bool based = false;
    uint32_t base = 0;  // the sequence number of the stream's first byte
    std::vector<Segment> segments;
};

struct Connection {
    std::string ends[2];  // "ADDR:PORT" of each side, the first as first seen sending
    unsigned short ports[2] = {};
    int server = -1;  // which of the two ends is the server, once known
    Direction from[2];
    uint64_t number = 0;
};

struct Stream {
    Bytes bytes;
    // For each stretch appended: its end in the stream and the time it was captured.
    std::vector<std::pair<uint64_t, double>> times;

    double timeOf(uint64_t offset) const {
        const auto found =
            std::upper_bound(times.begin(), times.end(), std::make_pair(offset, 1e300),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        return found == times.end() ? 0 : found->second;
    }
};

struct Packet {
    const unsigned char* data;
    size_t size;
};

uint16_t be16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The IP packet inside a frame of `link` type, with its version in `version`; false when the
// frame holds none.
bool ipOf(int link, Packet& packet, int& version) {
    const unsigned char* p = packet.data;
    size_t skip = 0;
    switch (link) {
        case DLT_EN10MB: {
            if (packet.size < 14)
                return false;
            uint16_t type = be16(p + 12);
            skip = 14;
            while ((type == 0x8100 || type == 0x88A8) && packet.size >= skip + 4) {
                type = be16(p + skip + 2);
                skip += 4;
            }
            if (type != 0x0800 && type != 0x86DD)
                return false;
            break;
        }
        case DLT_NULL:
        case DLT_LOOP:
            // The address family of the capturing system, in its byte order or the network's.
            skip = 4;
            break;
        case DLT_LINUX_SLL:
            if (packet.size < 16 || (be16(p + 14) != 0x0800 && be16(p + 14) != 0x86DD))
                return false;
            skip = 16;
            break;
        case DLT_LINUX_SLL2:
            if (packet.size < 20 || (be16(p) != 0x0800 && be16(p) != 0x86DD))
                return false;
            skip = 20;
            break;
        case DLT_RAW:
        case DLT_IPV4:
        case DLT_IPV6:
            break;
        default:
            return false;
    }
    if (packet.size <= skip)
        return false;
    packet.data += skip;
    packet.size -= skip;
    version = packet.data[0] >> 4;
    return version == 4 || version == 6;
}

bool readsLink(int link) {
    switch (link) {
        case DLT_EN10MB:
        case DLT_NULL:
        case DLT_LOOP:
        case DLT_LINUX_SLL:
        case DLT_LINUX_SLL2:
        case DLT_RAW:
        case DLT_IPV4:
        case DLT_IPV6:
            return true;
        default:
            return false;
    }
}

struct TcpSegment {
    std::string ends[2];  // source, destination
    unsigned short ports[2];
    uint32_t seq;
    unsigned char flags;
    Packet payload;
};

const unsigned char SYN = 0x02, ACK = 0x10;

std::string endText(int family, const unsigned char* address, unsigned short port) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, address, text, sizeof text);
    return family == AF_INET6 ? "[" + std::string(text) + "]:" + std::to_string(port)
                              : std::string(text) + ":" + std::to_string(port);
}

// The TCP segment in the IP packet, unfragmented; false when it holds none.
bool tcpOf(Packet ip, int version, TcpSegment& segment) {
    const unsigned char* p = ip.data;
    size_t header = 0;
    size_t end = ip.size;
    const unsigned char* source = nullptr;
    const unsigned char* destination = nullptr;
    if (version == 4) {
        header = static_cast<size_t>(p[0] & 0x0F) * 4;
        if (ip.size < 20 || header < 20 || header > ip.size || p[9] != 6)
            return false;
        if ((be16(p + 6) & 0x3FFF) != 0)
            return false;  // a fragment
        end = std::min<size_t>(end, be16(p + 2));
        source = p + 12;
        destination = p + 16;
    } else {
        if (ip.size < 40)
            return false;
        end = std::min<size_t>(end, 40 + size_t{be16(p + 4)});
        unsigned char next = p[6];
        header = 40;
        // Hop-by-hop, routing and destination options come before the segment.
        while ((next == 0 || next == 43 || next == 60) && header + 8 <= end) {
            const size_t length = (size_t{p[header + 1]} + 1) * 8;
            next = p[header];
            header += length;
        }
        if (next != 6 || header > end)
            return false;
        source = p + 8;
        destination = p + 24;
    }
    if (end < header + 20)
        return false;
    const unsigned char* tcp = p + header;
    const size_t tcp_header = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (tcp_header < 20 || header + tcp_header > end)
        return false;
    const int family = version == 4 ? AF_INET : AF_INET6;
    segment.ports[0] = be16(tcp);
    segment.ports[1] = be16(tcp + 2);
    segment.ends[0] = endText(family, source, segment.ports[0]);
    segment.ends[1] = endText(family, destination, segment.ports[1]);
    segment.seq = static_cast<uint32_t>(tcp[4]) << 24 | static_cast<uint32_t>(tcp[5]) << 16 |
                  static_cast<uint32_t>(tcp[6]) << 8 | tcp[7];
    segment.flags = tcp[13];
    segment.payload = {tcp + tcp_header, end - header - tcp_header};
    return true;
}

class Reader {
  public:
    explicit Reader(std::string name) : name_(std::move(name)) {}

    void add(const TcpSegment& segment, double at) {
        ++segments_;
        const std::string key = std::min(segment.ends[0], segment.ends[1]) + " " +
                                std::max(segment.ends[0], segment.ends[1]);
        auto found = current_.find(key);
        if (found != current_.end() && (segment.flags & SYN) && !(segment.flags & ACK)) {
            // A new connection between the same two ends, after the last one.
            const Connection& last = connections_[found->second];
            if (last.from[0].based || last.from[1].based)
                found = current_.end();
        }
        if (found == current_.end()) {
            Connection connection;
            connection.ends[0] = segment.ends[0];
            connection.ends[1] = segment.ends[1];
            connection.ports[0] = segment.ports[0];
            connection.ports[1] = segment.ports[1];
            connection.number = connections_.size() + 1;
            connections_.push_back(std::move(connection));
            found = current_.insert_or_assign(key, connections_.size() - 1).first;
        }
        Connection& connection = connections_[found->second];
        const int side = connection.ends[0] == segment.ends[0] ? 0 : 1;
        Direction& direction = connection.from[side];
        if (segment.flags & SYN) {
            connection.server = segment.flags & ACK ? side : 1 - side;
            direction.based = true;
            direction.base = segment.seq + 1;
        }
        if (segment.payload.size == 0)
            return;
        if (!direction.based) {
            direction.based = true;
            direction.base = segment.seq;
        }
        const uint32_t offset = segment.seq - direction.base;
        if (offset >= 0x80000000u)
            return;  // sent again from before the capture began
        direction.segments.push_back(
            {offset, Bytes(segment.payload.data, segment.payload.data + segment.payload.size), at});
    }

    Traffic finish(uint64_t end_offset) {
        if (segments_ == 0)
            throw TrafficError(name_, end_offset, "no TCP segment in the capture");
        Traffic traffic;
        for (Connection& connection : connections_) exchanges(connection, traffic);
        if (traffic.exchanges.empty()) {
            std::string notes;
            for (const std::string& note : traffic.notes) notes += "; " + note;
            throw TrafficError(name_, end_offset,
                               "no exchange of the hardware server's messages" + notes);
        }
        return traffic;
    }

  private:
    std::string label(const Connection& connection, int server) const {
        return "connection " + std::to_string(connection.number) + " (" +
               connection.ends[1 - server] + " -> " + connection.ends[server] + ")";
    }

    // The direction's bytes in order, retransmissions dropped, up to the first gap.
    Stream assemble(Direction& direction, const std::string& what, Traffic& traffic) const {
        std::stable_sort(direction.segments.begin(), direction.segments.end(),
                         [](const Segment& a, const Segment& b) { return a.offset < b.offset; });
        Stream stream;
        for (const Segment& segment : direction.segments) {
            const uint64_t end = stream.bytes.size();
            if (segment.offset > end) {
                traffic.notes.push_back(name_ + ": " + what + ": gap at offset " +
                                        std::to_string(end) + ", " +
                                        std::to_string(segment.offset - end) +
                                        " bytes missing; its messages from there on left out");
                break;
            }
            if (segment.offset + segment.data.size() <= end)
                continue;
            stream.bytes.insert(stream.bytes.end(),
                                segment.data.begin() + static_cast<long>(end - segment.offset),
                                segment.data.end());
            stream.times.emplace_back(stream.bytes.size(), segment.at);
        }
        return stream;
    }

    // The stream's whole messages: their offsets.
    std::vector<std::pair<uint64_t, uint64_t>> split(const Stream& stream, const std::string& what,
                                                     Traffic& traffic) const {
        std::vector<std::pair<uint64_t, uint64_t>> messages;
        size_t at = 0;
        const size_t size = stream.bytes.size();
        while (at < size) {
            if (size - at < HS_HEADER_SIZE) {
                traffic.notes.push_back(name_ + ": " + what + ": a message cut at offset " +
                                        std::to_string(at) + " left out");
                break;
            }
            const Header header = decodeHeader(stream.bytes.data() + at);
            if (header.bop != HS_BOP) {
                traffic.notes.push_back(name_ + ": " + what + ": no message mark at offset " +
                                        std::to_string(at) + "; the rest left out");
                break;
            }
            const size_t end = at + HS_HEADER_SIZE + header.length;
            if (end > size) {
                traffic.notes.push_back(name_ + ": " + what + ": a message cut at offset " +
                                        std::to_string(at) + " left out");
                break;
            }
            messages.emplace_back(at, end);
            at = end;
        }
        return messages;
    }

    void exchanges(Connection& connection, Traffic& traffic) const {
        if (connection.from[0].segments.empty() && connection.from[1].segments.empty())
            return;
        int server = connection.server;
        if (server < 0 && connection.ports[0] != connection.ports[1]) {
            if (connection.ports[0] == SERVER_PORT)
                server = 0;
            if (connection.ports[1] == SERVER_PORT)
                server = 1;
        }
        if (server < 0) {
            traffic.notes.push_back(name_ + ": connection " + std::to_string(connection.number) +
                                    " (" + connection.ends[0] + " - " + connection.ends[1] +
                                    "): its start is not captured and neither port is " +
                                    std::to_string(SERVER_PORT) + "; left out");
            return;
        }
        const std::string what = label(connection, server);
        const Stream requests = assemble(connection.from[1 - server], what + " requests", traffic);
        const Stream answers = assemble(connection.from[server], what + " answers", traffic);
        const auto asked = split(requests, what + " requests", traffic);
        const auto answered = split(answers, what + " answers", traffic);
        for (size_t i = 0; i < std::min(asked.size(), answered.size()); ++i) {
            Exchange exchange;
            const auto& [request_begin, request_end] = asked[i];
            const auto& [answer_begin, answer_end] = answered[i];
            exchange.request.assign(requests.bytes.begin() + static_cast<long>(request_begin),
                                    requests.bytes.begin() + static_cast<long>(request_end));
            exchange.answer.assign(answers.bytes.begin() + static_cast<long>(answer_begin),
                                   answers.bytes.begin() + static_cast<long>(answer_end));
            exchange.request_at = requests.timeOf(request_end - 1);
            exchange.answer_at = answers.timeOf(answer_begin);
            exchange.where =
                "connection " + std::to_string(connection.number) + " #" + std::to_string(i + 1);
            traffic.exchanges.push_back(std::move(exchange));
        }
    }

    std::string name_;
    std::vector<Connection> connections_;
    std::map<std::string, size_t> current_;  // the latest connection between two ends
    uint64_t segments_ = 0;
};

}  // namespace

Traffic readCapture(FILE* file, const std::string& name) {
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* opened = pcap_fopen_offline(file, error);
    if (!opened) {
        std::fclose(file);
        throw TrafficError(name, 0, error);
    }
    const std::unique_ptr<pcap_t, void (*)(pcap_t*)> capture(opened, pcap_close);
    const int link = pcap_datalink(opened);
    uint64_t offset = static_cast<uint64_t>(std::max(0L, std::ftell(pcap_file(opened))));
    if (!readsLink(link)) {
        const char* link_name = pcap_datalink_val_to_name(link);
        throw TrafficError(name, offset,
                           "link type " + std::to_string(link) + " (" +
                               (link_name ? link_name : "unknown") +
                               ") not read: Ethernet, loopback and Linux cooked captures are");
    }
    Reader reader(name);
    for (;;) {
        pcap_pkthdr* header = nullptr;
        const unsigned char* data = nullptr;
        const int got = pcap_next_ex(opened, &header, &data);
        if (got == PCAP_ERROR_BREAK)
            break;
        if (got != 1)
            throw TrafficError(name, offset, pcap_geterr(opened));
        Packet packet{data, header->caplen};
        int version = 0;
        TcpSegment segment;
        if (ipOf(link, packet, version) && tcpOf(packet, version, segment)) {
            reader.add(segment, static_cast<double>(header->ts.tv_sec) +
                                    static_cast<double>(header->ts.tv_usec) / 1e6);
        }
        offset = static_cast<uint64_t>(std::max(0L, std::ftell(pcap_file(opened))));
    }
    return reader.finish(offset);
}
