#include "headers.h"

#include <cstdio>
#include <cstdlib>

#include "hs_constants.h"
#include "hwskit/names.h"

namespace hwsq {

namespace {

// The correlator field as the records show text: up to its NUL, \xNN for what is not
// printable ASCII and for the backslash.
std::string correlatorText(const unsigned char* field) {
    std::string text;
    for (size_t i = 0; i < HS_CORRELATOR_SIZE && field[i] != 0; ++i) {
        const unsigned char ch = field[i];
        if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
            text.push_back(static_cast<char>(ch));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", ch);
            text += escaped;
        }
    }
    return text;
}

HeaderView viewOf(const hwskit::Header& header, From from) {
    HeaderView view;
    view.major = {from, header.major, {}};
    view.minor = {from, header.minor, {}};
    view.length = {from, header.length, {}};
    view.vport = {from, header.vport, {}};
    view.cage = {from, header.cage, {}};
    view.correlator = {from, 0, correlatorText(header.corr)};
    return view;
}

// The number after `key` in `record`, hex after 0x; none when `key` is absent.
std::optional<uint32_t> numberAfter(const std::string& record, const std::string& key) {
    const size_t at = record.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    return static_cast<uint32_t>(std::strtoul(record.c_str() + at + key.size(), nullptr, 0));
}

// The rejection records of the library and the Client's messages, in the order of the checks:
// the fields checked before the one a text names carry the request's values.
struct Rejection {
    const char* text;  // what the record or message says, up to the value
    const char* field;
    int checked;  // of major, vport, cage, correlator in this order, how many passed
    const char* length = nullptr;  // what precedes the payload length the text names
};
const Rejection kRejections[] = {
    {"no BOP received", "mark", 0},
    {"got HS_ERRROR 0xB0. payload-len=", "major", 0, "len="},
    {"received a not expected major major=", "major", 0, "len="},
    {"not expected hws virtual port received. port=", "vport", 1},
    {"not expected cage received. cage=", "cage", 2},
    {"not expected correlator received. correlator=", "correlator", 3},
    {"not expected minor opcode received. minor=", "minor", 4},
    {"payload length received is not as expected (4 bytes of return-code). len=", "length", 4},
    {"bad return code from hwserver, hwrc=", "", 4},  // a failure answer: every check passed
    {"answer rejected: mark ", "mark", 0},
    {"answer rejected: major ", "major", 0, "; "},
    {"answer rejected: virtual port ", "vport", 1},
    {"answer rejected: cage ", "cage", 2},
    {"answer rejected: correlator ", "correlator", 3},
    {"answer rejected: minor ", "minor", 4},
    {"answer rejected: failure answer (minor ", "minor", 4},
    {"answer rejected: failure answer of ", "length", 4},
    {"failure answer of the hardware server: ", "", 4},
};

// The correlator a text names after `from`: in quotes in the Client's messages, up to the
// record's ", rc = " in the library's.
std::string namedCorrelator(const std::string& text, size_t from) {
    if (from < text.size() && text[from] == '"') {
        const size_t close = text.find('"', from + 1);
        return text.substr(from + 1, close == std::string::npos ? close : close - from - 1);
    }
    return text.substr(from, text.rfind(", rc = ") - from);
}

// What the record of a rejection, or of a failure answer, or the Client's message of one,
// tells of the answer header; `named` says which of them `texts` are.
void readRejection(const std::vector<std::string>& texts, From named, const RequestShape& shape,
                   const HeaderView& request, HeaderView& view) {
    for (const std::string& text : texts) {
        for (const Rejection& rejection : kRejections) {
            const size_t at = text.find(rejection.text);
            if (at == std::string::npos)
                continue;
            const size_t from = at + std::string(rejection.text).size();
            const auto value = static_cast<uint32_t>(std::strtoul(text.c_str() + from, nullptr, 0));
            view.rejected = rejection.field;
            Field* const in_order[] = {&view.major, &view.vport, &view.cage, &view.correlator};
            const Field* const sent[] = {&request.major, &request.vport, &request.cage,
                                         &request.correlator};
            for (int i = 0; i < rejection.checked; ++i)
                *in_order[i] = {From::checked, sent[i]->number, sent[i]->correlator};
            if (rejection.length)
                if (const auto length = numberAfter(text, rejection.length))
                    view.length = {named, *length, {}};
            const std::string field = rejection.field;
            const Field field_named{named, value, {}};
            if (field == "major") {
                view.major = field_named;
                if (text.find("HS_ERRROR") != std::string::npos)
                    view.major.number = HS_ERROR;
            } else if (field == "vport") {
                view.vport = field_named;
            } else if (field == "cage") {
                view.cage = field_named;
            } else if (field == "correlator") {
                view.correlator = {named, 0, namedCorrelator(text, from)};
            } else if (field == "minor") {
                view.minor = field_named;
            } else if (rejection.checked == 4) {
                // A failure answer, of the right length or not: it carries the failure minor.
                view.minor = {From::checked, shape.failure, {}};
                view.length = field.empty() ? Field{From::checked, 4, {}} : field_named;
            }
            return;
        }
    }
}

}  // namespace

HeaderView requestView(const RequestShape& shape, unsigned long made) {
    hwskit::Header header;
    header.major = shape.major;
    header.minor = shape.minor;
    header.length = static_cast<uint16_t>(shape.length);
    header.vport = shape.vport;
    header.cage = shape.cage;
    // Correlators run from 0 to 999998, then start again at 0.
    std::snprintf(reinterpret_cast<char*>(header.corr), sizeof header.corr,
                  "HwSComm:%lu:", made % 999999);
    return viewOf(header, From::rebuilt);
}

std::optional<hwskit::Header> recordedHeader(const std::vector<std::string>& records) {
    const std::string tag = " | data[30]=";
    for (const std::string& record : records) {
        const size_t at = record.rfind(tag);
        if (record.find("Failed parsePacketHeader()") == std::string::npos ||
            at == std::string::npos || record.size() != at + tag.size() + 2 * HS_HEADER_SIZE)
            continue;
        hwskit::Bytes wire;
        for (size_t i = at + tag.size(); i < record.size(); i += 2)
            wire.push_back(
                static_cast<unsigned char>(std::strtoul(record.substr(i, 2).c_str(), nullptr, 16)));
        return hwskit::decodeHeader(wire.data());
    }
    return std::nullopt;
}

HeaderView answerView(const RequestShape& shape, const HeaderView& request, const Answer& answer,
                      const std::vector<std::string>& records, bool client) {
    HeaderView view;
    if (client)
        for (Field* field :
             {&view.major, &view.minor, &view.length, &view.vport, &view.cage, &view.correlator})
            field->from = From::unreported;
    if (answer.completed) {
        view = request;
        for (Field* field : {&view.major, &view.vport, &view.cage, &view.correlator})
            field->from = From::checked;
        view.minor = {From::checked, shape.response, {}};
        if (answer.length)
            view.length = {
                client ? From::client : From::library, static_cast<uint32_t>(*answer.length), {}};
        return view;
    }
    if (client) {
        readRejection({answer.detail}, From::message, shape, request, view);
        return view;
    }
    readRejection(records, From::record, shape, request, view);
    if (const auto header = recordedHeader(records)) {
        const std::string rejected = view.rejected;
        view = viewOf(*header, From::wire);
        view.rejected = rejected;
    }
    return view;
}

namespace {

// Each source's key in the JSON objects and its words in the text, in the order of From.
const struct {
    const char* key;
    const char* words;
} kFrom[] = {
    {"rebuilt", ""},
    {"wire", "the header bytes in the library's record"},
    {"record", "named in the library's rejection record"},
    {"message", "named in the Client's message"},
    {"checked", "checked by the library"},
    {"library", "getPayloadLength()"},
    {"client", "the size of the Client's answer"},
    {"unknown", "not known"},
    {"unreported", "not known through --connect"},
};

const char* fromText(From from) {
    return kFrom[static_cast<int>(from)].key;
}

const char* fromWords(From from) {
    return kFrom[static_cast<int>(from)].words;
}

struct Row {
    const char* name;
    const Field& field;
    const hwskit::NameTable* names;
};

std::vector<Row> rowsOf(const HeaderView& view) {
    return {{"major", view.major, &hwskit::majorNames()},
            {"minor", view.minor, &hwskit::minorNames()},
            {"length", view.length, nullptr},
            {"vport", view.vport, nullptr},
            {"cage", view.cage, nullptr},
            {"correlator", view.correlator, nullptr}};
}

bool known(const Field& field) {
    return field.from != From::unknown && field.from != From::unreported;
}

bool isCorrelator(const Row& row) {
    return row.name == std::string("correlator");
}

std::string valueText(const Row& row) {
    if (!known(row.field))
        return "?";
    if (isCorrelator(row))
        return "\"" + row.field.correlator + "\"";
    char text[64];
    if (row.names) {
        const auto name = hwskit::nameOf(*row.names, row.field.number);
        std::snprintf(text, sizeof text, "0x%02x %s", row.field.number,
                      name ? name->c_str() : "(no name)");
    } else {
        std::snprintf(text, sizeof text, row.name == std::string("vport") ? "0x%x" : "%u",
                      row.field.number);
    }
    return text;
}

std::string viewText(char mark, const HeaderView& view) {
    std::string text;
    for (const Row& row : rowsOf(view)) {
        char line[160];
        std::snprintf(line, sizeof line, "%c   %-11s %-34s %s", mark, row.name,
                      valueText(row).c_str(), fromWords(row.field.from));
        std::string shown = line;
        shown.erase(shown.find_last_not_of(' ') + 1);
        text += shown + "\n";
    }
    return text;
}

nlohmann::ordered_json viewJson(const HeaderView& view) {
    nlohmann::ordered_json out;
    for (const Row& row : rowsOf(view)) {
        nlohmann::ordered_json field;
        if (!known(row.field))
            field["value"] = nullptr;
        else if (isCorrelator(row))
            field["value"] = row.field.correlator;
        else
            field["value"] = row.field.number;
        if (row.names && known(row.field))
            if (const auto name = hwskit::nameOf(*row.names, row.field.number))
                field["name"] = *name;
        field["from"] = fromText(row.field.from);
        out[row.name] = field;
    }
    return out;
}

}  // namespace

std::string headersText(const HeaderView& request, const HeaderView& answer) {
    std::string text = "> request header, rebuilt by hwsq as the library sends it\n" +
                       viewText('>', request) + "< answer header";
    if (!answer.rejected.empty())
        text += ", rejected by the library for its " + answer.rejected;
    for (const Row& row : rowsOf(answer))
        if (row.field.from == From::unreported) {
            text +=
                "; the Client writes no trace records: fields it does not report are not "
                "known through --connect";
            break;
        }
    return text + "\n" + viewText('<', answer);
}

nlohmann::ordered_json headersJson(const HeaderView& request, const HeaderView& answer) {
    nlohmann::ordered_json out = {{"request", viewJson(request)},
                                  {"answer_header", viewJson(answer)}};
    if (!answer.rejected.empty())
        out["answer_header"]["rejected"] = answer.rejected;
    return out;
}

}  // namespace hwsq
