// Reading a packet capture of the server's port: libpcap hands over the packets, this file
// finds the TCP segments in them, puts each connection's two byte streams back together and
// splits them into messages.
#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <memory>

#include "traffic.h"

namespace {

// Connections whose handshake is captured but that have carried nothing yet, remembered at most:
// a capture of a flood of connection attempts costs no more than this.
const size_t MAX_HANDSHAKES = 4096;

// One direction's TCP payload as captured, before it is put in order.
struct Segment {
    uint64_t offset;  // in the direction's stream
    Bytes data;
    double at;
};

// What the handshake tells of a connection: where each direction's stream begins and which
// end is the server. Sides are those of the connection's key: 0 the lower end, 1 the higher.
struct Handshake {
    bool based[2] = {};
    uint32_t base[2] = {};  // the sequence number of the stream's first byte
    int server = -1;        // which of the two ends is the server, once known
    uint64_t age = 0;       // the order in which the starts were seen
};

struct Connection {
    std::string ends[2];  // "ADDR:PORT" of each side
    unsigned short ports[2] = {};
    Handshake handshake;
    std::vector<Segment> from[2];  // each side's segments, in the order captured
    int first = 0;                 // the side that sent the first bytes
    uint64_t number = 0;
};

// The two ends of a connection, whichever sends: the address family, then the lower end's
// address and port, then the higher end's, as on the wire.
using Key = std::array<unsigned char, 1 + 2 * 18>;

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
    int family;
    const unsigned char* addresses[2];  // source, destination, as on the wire
    unsigned short ports[2];
    uint32_t seq;
    unsigned char flags;
    Packet payload;
};

const unsigned char FIN = 0x01, SYN = 0x02, RST = 0x04, ACK = 0x10;

// Whether the IP packet is shorter than its header says: cut by the capture's snap length.
bool ipCut(Packet ip, int version) {
    if (version == 4)
        return ip.size < 20 || be16(ip.data + 2) > ip.size;
    return ip.size < 40 || 40 + size_t{be16(ip.data + 4)} > ip.size;
}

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
    segment.family = version == 4 ? AF_INET : AF_INET6;
    segment.addresses[0] = source;
    segment.addresses[1] = destination;
    segment.ports[0] = be16(tcp);
    segment.ports[1] = be16(tcp + 2);
    segment.seq = static_cast<uint32_t>(tcp[4]) << 24 | static_cast<uint32_t>(tcp[5]) << 16 |
                  static_cast<uint32_t>(tcp[6]) << 8 | tcp[7];
    segment.flags = tcp[13];
    segment.payload = {tcp + tcp_header, end - header - tcp_header};
    return true;
}

// The key of the segment's connection, and the side of the key its source is.
Key keyOf(const TcpSegment& segment, int& side) {
    const size_t size = segment.family == AF_INET ? 4 : 16;
    std::array<unsigned char, 18> ends[2] = {};
    for (int i = 0; i < 2; ++i) {
        std::copy(segment.addresses[i], segment.addresses[i] + size, ends[i].begin());
        ends[i][16] = static_cast<unsigned char>(segment.ports[i] >> 8);
        ends[i][17] = static_cast<unsigned char>(segment.ports[i]);
    }
    side = ends[1] < ends[0] ? 1 : 0;
    Key key{};
    key[0] = static_cast<unsigned char>(segment.family);
    std::copy(ends[side].begin(), ends[side].end(), key.begin() + 1);
    std::copy(ends[1 - side].begin(), ends[1 - side].end(), key.begin() + 19);
    return key;
}

// A stretch of a direction's stream, [its key in the map, end), and the segment whose bytes
// it takes.
struct Piece {
    uint64_t end;
    const Segment* segment;
};

// The segments that carry other bytes than the first copy of the same offsets, and the
// offset of the first such byte.
struct Overlaps {
    uint64_t differing = 0;
    uint64_t first_difference = 0;
};

// The segments laid out by their offsets: pieces by their first offset, none overlapping,
// each from the first segment captured that holds it.
std::map<uint64_t, Piece> laidOut(const std::vector<Segment>& segments, Overlaps& overlaps) {
    std::map<uint64_t, Piece> pieces;
    for (const Segment& segment : segments) {
        const uint64_t end = segment.offset + segment.data.size();
        uint64_t at = segment.offset;
        auto next = pieces.upper_bound(at);
        if (next != pieces.begin() && std::prev(next)->second.end > at)
            --next;
        bool differs = false;
        while (at < end) {
            if (next == pieces.end() || next->first >= end) {
                pieces.emplace_hint(next, at, Piece{end, &segment});
                break;
            }
            if (next->first > at) {
                pieces.emplace_hint(next, at, Piece{next->first, &segment});
                at = next->first;
            }
            const uint64_t upto = std::min(end, next->second.end);
            const Segment& first = *next->second.segment;
            const auto mine = segment.data.begin() + static_cast<long>(at - segment.offset);
            const auto theirs = first.data.begin() + static_cast<long>(at - first.offset);
            const auto length = static_cast<long>(upto - at);
            if (!differs && !std::equal(mine, mine + length, theirs)) {
                differs = true;
                if (overlaps.differing++ == 0)
                    overlaps.first_difference =
                        at + static_cast<uint64_t>(
                                 std::mismatch(mine, mine + length, theirs).first - mine);
            }
            at = upto;
            ++next;
        }
    }
    return pieces;
}

// The direction's bytes in order up to the first gap. Where segments overlap, each byte
// is the first captured copy's, as in most reassemblers; a later copy that carries other
// bytes is noted, after `where`.
Stream assembled(const std::vector<Segment>& segments, const std::string& where, Traffic& traffic) {
    Overlaps overlaps;
    const std::map<uint64_t, Piece> pieces = laidOut(segments, overlaps);
    if (overlaps.differing > 0) {
        traffic.notes.push_back(where + ": " + std::to_string(overlaps.differing) +
                                " segment(s) carry other bytes than the first copy of the "
                                "same offsets, the first at offset " +
                                std::to_string(overlaps.first_difference) +
                                "; the first copy kept");
    }
    Stream stream;
    for (const auto& [begin, piece] : pieces) {
        const uint64_t size = stream.bytes.size();
        if (begin > size) {
            traffic.notes.push_back(where + ": gap at offset " + std::to_string(size) + ", " +
                                    std::to_string(begin - size) +
                                    " bytes missing; its messages from there on left out");
            break;
        }
        const Segment& segment = *piece.segment;
        stream.bytes.insert(stream.bytes.end(),
                            segment.data.begin() + static_cast<long>(begin - segment.offset),
                            segment.data.begin() + static_cast<long>(piece.end - segment.offset));
        stream.times.emplace_back(stream.bytes.size(), segment.at);
    }
    return stream;
}

// The stream's whole messages: their offsets. Notes, in `traffic`, start with `where`.
std::vector<std::pair<uint64_t, uint64_t>> messagesOf(const Stream& stream,
                                                      const std::string& where, Traffic& traffic) {
    std::vector<std::pair<uint64_t, uint64_t>> messages;
    size_t at = 0;
    const size_t size = stream.bytes.size();
    while (at < size) {
        if (size - at < HS_HEADER_SIZE) {
            traffic.notes.push_back(where + ": a message cut at offset " + std::to_string(at) +
                                    " left out");
            break;
        }
        const Header header = decodeHeader(stream.bytes.data() + at);
        if (header.bop != HS_BOP) {
            traffic.notes.push_back(where + ": no message mark at offset " + std::to_string(at) +
                                    "; the rest left out");
            break;
        }
        const size_t end = at + HS_HEADER_SIZE + header.length;
        if (end > size) {
            traffic.notes.push_back(where + ": a message cut at offset " + std::to_string(at) +
                                    " left out");
            break;
        }
        messages.emplace_back(at, end);
        at = end;
    }
    return messages;
}

class Reassembler {
  public:
    Reassembler(std::string name, unsigned short server_port)
        : name_(std::move(name)), server_port_(server_port) {}

    void add(const TcpSegment& segment, double at) {
        ++segments_;
        int side = 0;
        const Key key = keyOf(segment, side);
        if (segment.flags & SYN)
            shake(segment, key, side);
        if (segment.payload.size == 0) {
            // A connection that ends having carried nothing is forgotten.
            if (segment.flags & (FIN | RST))
                forget(key);
            return;
        }
        Connection& connection = connectionOf(segment, key, side);
        Handshake& handshake = connection.handshake;
        if (!handshake.based[side]) {
            handshake.based[side] = true;
            handshake.base[side] = segment.seq;
        }
        const uint32_t offset = segment.seq - handshake.base[side];
        if (offset >= 0x80000000u)
            return;  // sent again from before the capture began
        connection.from[side].push_back(
            {offset, Bytes(segment.payload.data, segment.payload.data + segment.payload.size), at});
    }

    // A packet of `size` bytes captured of a longer one.
    void cut(size_t size) {
        if (cut_++ == 0)
            cut_size_ = size;
    }

    Traffic finish(uint64_t end_offset) {
        const std::string snap = "packets cut at " + std::to_string(cut_size_) +
                                 " bytes by the capture's snap length; capture again with a "
                                 "larger -s";
        if (segments_ == 0)
            throw TrafficError(name_, end_offset,
                               cut_ > 0 ? snap : std::string("no TCP segment in the capture"));
        Traffic traffic;
        for (Connection& connection : connections_) exchanges(connection, traffic);
        if (traffic.exchanges.empty()) {
            std::string notes;
            for (const std::string& note : traffic.notes) notes += "; " + note;
            throw TrafficError(
                name_, end_offset,
                (cut_ > 0 ? snap : "no exchange of the hardware server's messages") + notes);
        }
        if (cut_ > 0)
            traffic.notes.push_back(name_ + ": " + std::to_string(cut_) + " " + snap);
        return traffic;
    }

  private:
    // A client's SYN opens a new connection between the two ends; the server's SYN-ACK tells
    // which end serves.
    void shake(const TcpSegment& segment, const Key& key, int side) {
        const bool opening = !(segment.flags & ACK);
        if (opening)
            current_.erase(key);
        const auto open = current_.find(key);
        Handshake& handshake = open != current_.end() ? connections_[open->second].handshake
                                                      : handshakeOf(key, opening);
        handshake.server = opening ? 1 - side : side;
        handshake.based[side] = true;
        handshake.base[side] = segment.seq + 1;
    }

    // The latest connection between the segment's ends, a new one when none has carried
    // bytes yet; `side` is the segment's source.
    Connection& connectionOf(const TcpSegment& segment, const Key& key, int side) {
        auto found = current_.find(key);
        if (found != current_.end())
            return connections_[found->second];
        Connection connection;
        for (int i = 0; i < 2; ++i) {
            const int end = i == side ? 0 : 1;
            connection.ends[i] =
                endText(segment.family, segment.addresses[end], segment.ports[end]);
            connection.ports[i] = segment.ports[end];
        }
        const auto known = handshakes_.find(key);
        if (known != handshakes_.end()) {
            connection.handshake = known->second;
            forget(key);
        }
        connection.first = side;
        connection.number = connections_.size() + 1;
        connections_.push_back(std::move(connection));
        current_.emplace(key, connections_.size() - 1);
        return connections_.back();
    }

    // The handshake remembered for `key`, a new one when `fresh` or none is; the oldest one is
    // forgotten when too many are remembered.
    Handshake& handshakeOf(const Key& key, bool fresh) {
        auto found = handshakes_.find(key);
        if (found != handshakes_.end() && !fresh)
            return found->second;
        forget(key);
        if (handshakes_.size() == MAX_HANDSHAKES) {
            const Key oldest = by_age_.begin()->second;
            forget(oldest);
        }
        Handshake& handshake = handshakes_[key];
        handshake.age = ages_++;
        by_age_.emplace(handshake.age, key);
        return handshake;
    }

    void forget(const Key& key) {
        const auto found = handshakes_.find(key);
        if (found == handshakes_.end())
            return;
        by_age_.erase(found->second.age);
        handshakes_.erase(found);
    }

    std::string label(const Connection& connection, int server) const {
        return "connection " + std::to_string(connection.number) + " (" +
               connection.ends[1 - server] + " -> " + connection.ends[server] + ")";
    }

    void exchanges(const Connection& connection, Traffic& traffic) const {
        if (connection.from[0].empty() && connection.from[1].empty())
            return;  // its bytes were all sent again from before the capture began
        int server = connection.handshake.server;
        if (server < 0 && connection.ports[0] != connection.ports[1]) {
            if (connection.ports[0] == server_port_)
                server = 0;
            if (connection.ports[1] == server_port_)
                server = 1;
        }
        if (server < 0) {
            traffic.notes.push_back(
                name_ + ": connection " + std::to_string(connection.number) + " (" +
                connection.ends[connection.first] + " - " + connection.ends[1 - connection.first] +
                "): its start is not captured and neither port is " + std::to_string(server_port_) +
                " (--server-port names the server's); left out");
            return;
        }
        const std::string what = label(connection, server);
        const std::string asking = name_ + ": " + what + " requests";
        const std::string answering = name_ + ": " + what + " answers";
        const Stream requests = assembled(connection.from[1 - server], asking, traffic);
        const Stream answers = assembled(connection.from[server], answering, traffic);
        const auto asked = messagesOf(requests, asking, traffic);
        const auto answered = messagesOf(answers, answering, traffic);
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
    unsigned short server_port_;
    std::vector<Connection> connections_;  // those that have carried bytes, in that order
    std::map<Key, size_t> current_;        // the latest of them between two ends
    std::map<Key, Handshake> handshakes_;  // connections that have carried nothing yet
    std::map<uint64_t, Key> by_age_;       // the same, oldest first
    uint64_t ages_ = 0;
    uint64_t segments_ = 0;
    uint64_t cut_ = 0;  // IP packets cut by the snap length, and the size of the first
    size_t cut_size_ = 0;
};

}  // namespace

Traffic readCapture(FILE* file, const std::string& name, unsigned short server_port) {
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
    Reassembler reassembler(name, server_port);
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
        if (ipOf(link, packet, version)) {
            if (ipCut(packet, version))
                reassembler.cut(header->caplen);
            if (tcpOf(packet, version, segment)) {
                reassembler.add(segment, static_cast<double>(header->ts.tv_sec) +
                                             static_cast<double>(header->ts.tv_usec) / 1e6);
            }
        }
        offset = static_cast<uint64_t>(std::max(0L, std::ftell(pcap_file(opened))));
    }
    return reassembler.finish(offset);
}
