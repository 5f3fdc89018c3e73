// Reading a record file: a version line, then one JSON object a line.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config_field.h"
#include "traffic.h"

const char* const RECORD_FORMAT = "hws-sim record";
const char* const NOT_TRAFFIC = "not a pcap, pcapng or record file";

namespace {

// A line holds two messages in hex at most, with room for the other fields.
const size_t MAX_LINE = 4 * HS_MAX_MESSAGE + 4096;
// The first line names the format; a file whose first line is longer is something else.
const size_t MAX_FIRST_LINE = 1024;

// The next line of `in` without its newline, and whether a newline ended it; false at the
// end. A line longer than `max` is cut there, `whole` false.
bool nextLine(std::istream& in, std::string& line, bool& whole, size_t max) {
    line.clear();
    whole = false;
    std::streambuf* buffer = in.rdbuf();
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof())
            return !line.empty();
        if (c == '\n') {
            whole = true;
            return true;
        }
        if (line.size() == max)
            return true;
        line += static_cast<char>(c);
    }
}

// The message in hex at `key`, which must be whole: its header and the payload it announces.
// Empty when it is not: the reason in `why`.
Bytes message(const nlohmann::json& entry, const char* key, std::string& why) {
    if (!entry.contains(key)) {
        why = std::string("no \"") + key + "\"";
        return {};
    }
    const Bytes bytes = Field(entry[key], key, "").bytes();
    if (bytes.size() < HS_HEADER_SIZE) {
        why = std::string(key) + " shorter than a header";
    } else if (bytes.size() != HS_HEADER_SIZE + decodeHeader(bytes.data()).length) {
        why = std::string(key) + " of " + std::to_string(bytes.size()) +
              " bytes, its header announces " +
              std::to_string(HS_HEADER_SIZE + decodeHeader(bytes.data()).length);
    } else {
        return bytes;
    }
    return {};
}

double timeAt(const nlohmann::json& entry, const char* key) {
    const auto found = entry.find(key);
    return found != entry.end() && found->is_number() ? found->get<double>() : 0;
}

// Refuses a first line that is not a record file's, naming what the file is not.
void checkFirstLine(const std::string& line, bool whole, const std::string& name) {
    const std::string expected =
        nlohmann::ordered_json{{"format", RECORD_FORMAT}, {"version", RECORD_VERSION}}.dump();
    const nlohmann::json first = line.size() < MAX_FIRST_LINE || whole
                                     ? nlohmann::json::parse(line, nullptr, false)
                                     : nlohmann::json();
    if (!first.is_object() || !first.contains("format") || first["format"] != RECORD_FORMAT)
        throw TrafficError(name, 0,
                           std::string(NOT_TRAFFIC) + " (a record file begins " + expected + ")");
    // Compared as JSON: a version of any number type, too large for an int included, is
    // told apart without converting it.
    if (!first.contains("version") || first["version"] != nlohmann::json(RECORD_VERSION))
        throw TrafficError(name, 0,
                           "a record file of version " +
                               (first.contains("version") ? first["version"].dump() : "none") +
                               "; this hws-sim reads version " + std::to_string(RECORD_VERSION));
}

}  // namespace

Traffic readRecording(std::istream& in, const std::string& name) {
    Traffic traffic;
    uint64_t offset = 0;
    std::string line;
    bool whole = false;
    for (uint64_t number = 1;
         nextLine(in, line, whole, number == 1 ? MAX_FIRST_LINE : MAX_LINE + 1); ++number) {
        const uint64_t at = offset;
        offset += line.size() + (whole ? 1 : 0);
        if (number == 1) {
            checkFirstLine(line, whole, name);
            continue;
        }
        const std::string where = "line " + std::to_string(number);
        if (line.size() > MAX_LINE)
            throw TrafficError(name, at,
                               where + ": longer than " + std::to_string(MAX_LINE) + " bytes");
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded() && !whole) {
            // What a recorder that was stopped in the middle of a line leaves.
            traffic.notes.push_back(name + ": offset " + std::to_string(at) + ": " + where +
                                    " is cut (no newline at its end, not JSON): left out");
            break;
        }
        if (!entry.is_object())
            throw TrafficError(
                name, at, where + (entry.is_discarded() ? ": not JSON" : ": not a JSON object"));
        try {
            // Connections that ended mid-request, and requests that got no answer.
            if (entry.contains("event") || entry.value("answer", nlohmann::json()).is_null())
                continue;
            Exchange exchange;
            std::string why;
            exchange.request = message(entry, "request", why);
            if (!why.empty())
                throw TrafficError(name, at, where + ": " + why);
            exchange.answer = message(entry, "answer", why);
            exchange.where = "connection " + entry.value("connection", nlohmann::json(0)).dump() +
                             " #" + entry.value("request_no", nlohmann::json(0)).dump();
            if (!why.empty()) {
                // An answer cut by a fault, or sent twice: nothing a replay could send back.
                traffic.notes.push_back(name + ": offset " + std::to_string(at) + ": " + where +
                                        ": " + exchange.where + " left out: " + why);
                continue;
            }
            exchange.request_at = timeAt(entry, "request_at");
            exchange.answer_at = timeAt(entry, "answer_at");
            traffic.exchanges.push_back(std::move(exchange));
        } catch (const ConfigError& error) {
            throw TrafficError(name, at, where + ": " + error.field() + ": " + error.what());
        }
    }
    if (offset == 0)
        throw TrafficError(name, 0, "empty");
    return traffic;
}

Traffic readTraffic(const std::string& path, unsigned short server_port) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw TrafficError(path, 0, std::string("cannot open: ") + std::strerror(errno));
    unsigned char magic[4] = {};
    const size_t got = std::fread(magic, 1, sizeof magic, file);
    if (got < sizeof magic && std::ferror(file)) {
        const int error = errno;
        std::fclose(file);
        throw TrafficError(path, 0, std::string("cannot read: ") + std::strerror(error));
    }
    const uint32_t word = getLe32(magic);
    // pcap in either byte order and time precision, and pcapng's section header.
    const bool capture =
        got == 4 && (word == 0xA1B2C3D4 || word == 0xD4C3B2A1 || word == 0xA1B23C4D ||
                     word == 0x4D3CB2A1 || word == 0x0A0D0D0A);
    if (capture) {
        std::rewind(file);
        return readCapture(file, path, server_port);
    }
    std::fclose(file);
    std::ifstream in(path, std::ios::binary);
    return readRecording(in, path);
}
