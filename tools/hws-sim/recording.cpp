// Reading a record file: a version line, then one JSON object a line.
#include <fstream>
#include <nlohmann/json.hpp>

#include "config_field.h"
#include "traffic.h"

const char* const RECORD_FORMAT = "hws-sim record";

namespace {

// A line holds two messages in hex at most, with room for the other fields.
const size_t MAX_LINE = 4 * HS_MAX_MESSAGE + 4096;

// The next line of `in` without its newline; false at the end. Throws past MAX_LINE.
bool nextLine(std::istream& in, std::string& line, const std::string& name, uint64_t offset) {
    line.clear();
    std::streambuf* buffer = in.rdbuf();
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof())
            return !line.empty();
        if (c == '\n')
            return true;
        if (line.size() == MAX_LINE)
            throw TrafficError(name, offset, "line longer than " + std::to_string(MAX_LINE));
        line += static_cast<char>(c);
    }
}

// The message in hex at `key`, which must be whole: its header and the payload it announces.
// Empty when it is not: the reason in `why`.
Bytes message(const nlohmann::json& entry, const char* key, std::string& why) {
    const Bytes bytes = Field(entry.at(key), key, "").bytes();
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

}  // namespace

Traffic readRecording(std::istream& in, const std::string& name) {
    Traffic traffic;
    uint64_t offset = 0;
    std::string line;
    for (uint64_t number = 1; nextLine(in, line, name, offset); ++number) {
        const uint64_t at = offset;
        offset += line.size() + 1;
        try {
            const auto entry = nlohmann::json::parse(line);
            if (!entry.is_object())
                throw TrafficError(name, at, "not a JSON object");
            if (number == 1) {
                if (entry.value("format", "") != RECORD_FORMAT ||
                    // Compared as JSON: a version of any number type, too large for an int
                    // included, is told apart without converting it.
                    entry.value("version", nlohmann::json()) != nlohmann::json(RECORD_VERSION)) {
                    throw TrafficError(name, at,
                                       std::string("not a record file: the first line must be "
                                                   "{\"format\":\"") +
                                           RECORD_FORMAT + "\",\"version\":" +
                                           std::to_string(RECORD_VERSION) + "}");
                }
                continue;
            }
            // Connections that ended mid-request, and requests that got no answer.
            if (entry.contains("event") || entry.value("answer", nlohmann::json()).is_null())
                continue;
            Exchange exchange;
            std::string why;
            exchange.request = message(entry, "request", why);
            if (!why.empty())
                throw TrafficError(name, at, why);
            exchange.answer = message(entry, "answer", why);
            exchange.where = "connection " + entry.value("connection", nlohmann::json(0)).dump() +
                             " #" + entry.value("request_no", nlohmann::json(0)).dump();
            if (!why.empty()) {
                // An answer cut by a fault, or sent twice: nothing a replay could send back.
                traffic.notes.push_back(name + ": offset " + std::to_string(at) + ": " +
                                        exchange.where + " left out: " + why);
                continue;
            }
            exchange.request_at = timeAt(entry, "request_at");
            exchange.answer_at = timeAt(entry, "answer_at");
            traffic.exchanges.push_back(std::move(exchange));
        } catch (const nlohmann::json::exception& error) {
            throw TrafficError(name, at, error.what());
        } catch (const ConfigError& error) {
            throw TrafficError(name, at, error.field() + ": " + error.what());
        }
    }
    if (offset == 0)
        throw TrafficError(name, 0, "empty");
    return traffic;
}

Traffic readTraffic(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw TrafficError(path, 0, std::string("cannot open: ") + std::strerror(errno));
    unsigned char magic[4] = {};
    const size_t got = std::fread(magic, 1, sizeof magic, file);
    const uint32_t word = getLe32(magic);
    // pcap in either byte order and time precision, and pcapng's section header.
    const bool capture =
        got == 4 && (word == 0xA1B2C3D4 || word == 0xD4C3B2A1 || word == 0xA1B23C4D ||
                     word == 0x4D3CB2A1 || word == 0x0A0D0D0A);
    if (capture) {
        std::rewind(file);
        return readCapture(file, path);
    }
    std::fclose(file);
    std::ifstream in(path, std::ios::binary);
    return readRecording(in, path);
}
