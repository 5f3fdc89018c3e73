// Recorded traffic: the exchanges that a record file or a packet capture holds, each a whole
// request and its whole answer as they were on the wire.
#ifndef HWS_SIM_TRAFFIC_H
#define HWS_SIM_TRAFFIC_H

#include <cstddef>
#include <cstdio>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit.h"

struct Exchange {
    Bytes request;  // header and payload
    Bytes answer;
    // Seconds since the epoch at the request's last byte and the answer's first; 0 when the
    // source has no times.
    double request_at = 0;
    double answer_at = 0;
    std::string where;  // "connection 2 #3", as the source counts them
};

struct Traffic {
    std::vector<Exchange> exchanges;
    // What was left out, and why: gaps, cut messages, connections without a server side.
    std::vector<std::string> notes;
};

// A file that cannot be read as traffic: the message names the file and the offset.
class TrafficError : public std::runtime_error {
  public:
    TrafficError(const std::string& name, uint64_t offset, const std::string& what)
        : std::runtime_error(name + ": offset " + std::to_string(offset) + ": " + what) {}
};

// The port of the server, for the connections of a capture whose start it does not hold.
const unsigned short SERVER_PORT = 8877;

// The file at `path`: a capture (pcap or pcapng) by its first bytes, else a record file.
Traffic readTraffic(const std::string& path, unsigned short server_port = SERVER_PORT);
// A record file, as --record writes it; `name` is the file's name for messages.
Traffic readRecording(std::istream& in, const std::string& name);
// A pcap or pcapng capture of the server's port; the file is closed in any case.
Traffic readCapture(FILE* file, const std::string& name, unsigned short server_port = SERVER_PORT);

// The first line of a record file.
extern const char* const RECORD_FORMAT;
// What a file that is no recorded traffic is told.
extern const char* const NOT_TRAFFIC;
const int RECORD_VERSION = 2;

#endif  // HWS_SIM_TRAFFIC_H
