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

// The rejection records in the order of the library's checks: the fields checked before the
// one a record names carry the request's values.
struct Rejection {
    const char* text;  // what the record says, up to the value
    const char* field;
    int checked;  // of major, vport, cage, correlator in this order, how many passed
};
const Rejection kRejections[] = {
    {"no BOP received", "mark", 0},
    {"got HS_ERRROR 0xB0. payload-len=", "major", 0},
    {"received a not expected major major=", "major", 0},
    {"not expected hws virtual port received. port=", "vport", 1},
    {"not expected cage received. cage=", "cage", 2},
    {"not expected correlator received. correlator=", "correlator", 3},
    {"not expected minor opcode received. minor=", "minor", 4},
    {"payload length received is not as expected (4 bytes of return-code). len=", "length", 4},
    {"bad return code from hwserver, hwrc=", "", 4},  // a failure answer: every check passed
};

// What the record of a rejection, or of a failure answer, tells of the answer header.
void readRejection(const std::vector<std::string>& records, const RequestShape& shape,
                   const HeaderView& request, HeaderView& view) {
    for (const std::string& record : records) {
        for (const Rejection& rejection : kRejections) {
            const auto value = numberAfter(record, rejection.text);
            if (!value && record.find(rejection.text) == std::string::npos)
                continue;
            view.rejected = rejection.field;
            Field* const in_order[] = {&view.major, &view.vport, &view.cage, &view.correlator};
            const Field* const sent[] = {&request.major, &request.vport, &request.cage,
                                         &request.correlator};
            for (int i = 0; i < rejection.checked; ++i)
                *in_order[i] = {From::checked, sent[i]->number, sent[i]->correlator};
            const std::string field = rejection.field;
            const Field named{From::record, value.value_or(0), {}};
            if (field == "major") {
                view.major = named;
                view.major.number =
                    record.find("HS_ERRROR") != std::string::npos ? HS_ERROR : *value;
                view.length = {From::record, *numberAfter(record, "len="), {}};
            } else if (field == "vport") {
                view.vport = named;
            } else if (field == "cage") {
                view.cage = named;
            } else if (field == "correlator") {
                const size_t from =
                    record.find(rejection.text) + std::string(rejection.text).size();
                view.correlator = {From::record, 0,
                                   record.substr(from, record.rfind(", rc = ") - from)};
            } else if (field == "minor") {
                view.minor = named;
            } else if (rejection.checked == 4) {
                // A failure answer, of the right length or not: it carries the failure minor.
                view.minor = {From::checked, shape.failure, {}};
                view.length = field.empty() ? Field{From::checked, 4, {}} : named;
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
                      const std::vector<std::string>& records) {
    HeaderView view;
    if (answer.completed) {
        view = request;
        for (Field* field : {&view.major, &view.vport, &view.cage, &view.correlator})
            field->from = From::checked;
        view.minor = {From::checked, shape.response, {}};
        view.length = answer.length
                          ? Field{From::library, static_cast<uint32_t>(*answer.length), {}}
                          : Field{};
        return view;
    }
    readRejection(records, shape, request, view);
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
    {"checked", "checked by the library"},
    {"library", "getPayloadLength()"},
    {"unknown", "not known"},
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

bool isCorrelator(const Row& row) {
    return row.name == std::string("correlator");
}

std::string valueText(const Row& row) {
    if (row.field.from == From::unknown)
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
        if (row.field.from == From::unknown)
            field["value"] = nullptr;
        else if (isCorrelator(row))
            field["value"] = row.field.correlator;
        else
            field["value"] = row.field.number;
        if (row.names && row.field.from != From::unknown)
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
