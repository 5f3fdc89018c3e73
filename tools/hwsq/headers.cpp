#include "headers.h"

#include <hwsclient/client.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "HwServrComm.h"
#include "hs_constants.h"
#include "hwskit/names.h"

namespace hwsq {

namespace {

HeaderView viewOf(const hwskit::Header& header, From from) {
    HeaderView view;
    view.major = {from, header.major, {}};
    view.minor = {from, header.minor, {}};
    view.length = {from, header.length, {}};
    view.vport = {from, header.vport, {}};
    view.cage = {from, header.cage, {}};
    view.correlator = {from, 0, hws::correlatorText(header.corr, hws::CorrelatorShown::record)};
    return view;
}

// The fields that a check in the order of the library's checks (major, vport, cage,
// correlator) passed carry the request's values.
void takeChecked(const HeaderView& request, int passed, HeaderView& view) {
    Field* const in_order[] = {&view.major, &view.vport, &view.cage, &view.correlator};
    const Field* const sent[] = {&request.major, &request.vport, &request.cage,
                                 &request.correlator};
    for (int i = 0; i < passed; ++i)
        *in_order[i] = {From::checked, sent[i]->number, sent[i]->correlator};
}

// A failure answer that passed every check: it carries the failure minor and a 4-byte code.
void takeFailureAnswer(const hws::Request& request, const HeaderView& sent, HeaderView& view) {
    takeChecked(sent, 4, view);
    view.minor = {From::checked, request.bad_minor, {}};
    view.length = {From::checked, 4, {}};
}

// The library's checks of an answer header in the order they run: the field each names, as
// the protocol core's check and the Client's Error report it; its row in the view (none for
// the mark); how many of major, vport, cage and correlator passed before it.
struct Check {
    hws::HeaderFault fault;
    hwsclient::Field field;
    const char* name;
    Field HeaderView::*row;
    int passed;
};
const Check kChecks[] = {
    {hws::HeaderFault::mark, hwsclient::Field::mark, "mark", nullptr, 0},
    {hws::HeaderFault::foreign_major, hwsclient::Field::major, "major", &HeaderView::major, 0},
    {hws::HeaderFault::port, hwsclient::Field::port, "vport", &HeaderView::vport, 1},
    {hws::HeaderFault::cage, hwsclient::Field::cage, "cage", &HeaderView::cage, 2},
    {hws::HeaderFault::correlator, hwsclient::Field::correlator, "correlator",
     &HeaderView::correlator, 3},
    {hws::HeaderFault::minor, hwsclient::Field::minor, "minor", &HeaderView::minor, 4},
    {hws::HeaderFault::failure_length, hwsclient::Field::failure_length, "length",
     &HeaderView::length, 4},
};

// The Client's Error: the field it rejected and the value received, the checks before it
// passed; or an answer that passed them all.
void readRejection(const hws::Request& request, const HeaderView& sent, const Answer& answer,
                   HeaderView& view) {
    const hwsclient::Rejection& rejection = answer.rejection;
    if (rejection.field == hwsclient::Field::none) {
        // A failure answer, or a pass-through answer too short for its status, whose minor
        // and length the Error does not give.
        if (!answer.about_answer)
            return;
        if (answer.rc != HWS_RC_BAD_RESPONSE || !request.pass_through)
            takeFailureAnswer(request, sent, view);
        else
            takeChecked(sent, 4, view);
        return;
    }
    for (const Check& check : kChecks) {
        if (check.field != rejection.field)
            continue;
        view.rejected = check.name;
        takeChecked(sent, check.passed, view);
        if (check.row)
            view.*check.row = {From::message, rejection.received, {}};
        if (check.field == hwsclient::Field::correlator) {
            unsigned char field[HS_CORRELATOR_SIZE] = {};
            std::copy(std::begin(rejection.received_correlator),
                      std::end(rejection.received_correlator), field);
            view.correlator.correlator = hws::correlatorText(field, hws::CorrelatorShown::record);
        }
        if (check.field == hwsclient::Field::failure_length)
            view.minor = {From::checked, request.bad_minor, {}};
        return;
    }
}

// The field that the library's check of `header` against `request` rejects; empty for an
// answer that passes, a failure answer.
const char* rejectedField(const hws::Request& request, const unsigned char* correlator,
                          const hwskit::Header& header) {
    const hwskit::Bytes wire = hwskit::encodeHeader(header);
    const hws::HeaderFault fault =
        hws::checkResponseHeader(wire.data(), request.expected(correlator)).fault;
    for (const Check& check : kChecks)
        if (check.fault == fault)
            return check.name;
    return "";
}

}  // namespace

HeaderView requestView(const hws::Request& request, const unsigned char* correlator) {
    hwskit::Header header;
    header.major = request.major;
    header.minor = request.minor;
    header.length = static_cast<uint16_t>(request.payloadLength());
    header.vport = request.port;
    header.cage = request.cage;
    std::copy(correlator, correlator + HS_CORRELATOR_SIZE, header.corr);
    return viewOf(header, From::rebuilt);
}

// The block is that of the pass-through's record of a rejected header or a failure answer,
// whose text is fixed; the record of a payload that did not arrive carries the payload in its
// place, which may be 30 bytes too.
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

HeaderView answerView(const hws::Request& request, const unsigned char* correlator,
                      const HeaderView& sent, const Answer& answer,
                      const std::vector<std::string>& records, bool client) {
    HeaderView view;
    if (client)
        for (Field* field :
             {&view.major, &view.minor, &view.length, &view.vport, &view.cage, &view.correlator})
            field->from = From::unreported;
    if (answer.completed) {
        view = sent;
        for (Field* field : {&view.major, &view.vport, &view.cage, &view.correlator})
            field->from = From::checked;
        view.minor = {From::checked, request.good_minor, {}};
        if (answer.length)
            view.length = {
                client ? From::client : From::library, static_cast<uint32_t>(*answer.length), {}};
        return view;
    }
    if (client) {
        readRejection(request, sent, answer, view);
        return view;
    }
    if (const auto header = recordedHeader(records)) {
        view = viewOf(*header, From::wire);
        view.rejected = rejectedField(request, correlator, *header);
    } else if (answer.rc < HWS_RC_NO_HOSTNAME || answer.rc > HWS_RC_CANCELLED) {
        takeFailureAnswer(request, sent, view);
    } else {
        view.unrecorded = answer.rc == HWS_RC_BAD_RESPONSE && !request.pass_through;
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
    if (answer.unrecorded)
        text +=
            "; the library's records carry the header bytes of a pass-through only: which "
            "field failed is not known";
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
