#include "faults.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "responder.h"

namespace {

struct KindInfo {
    FaultKind kind;
    const char* name;
    std::vector<std::string> keys;  // beyond those of every rule
};

const std::vector<KindInfo>& kinds() {
    static const std::vector<KindInfo> table{
        {FaultKind::delay_header, "delay_header", {"ms", "jitter_ms"}},
        {FaultKind::delay_payload, "delay_payload", {"ms", "jitter_ms"}},
        {FaultKind::split, "split", {"piece", "gap_ms"}},
        {FaultKind::close_after, "close_after", {"bytes"}},
        {FaultKind::no_answer, "no_answer", {}},
        {FaultKind::wrong, "wrong", {"field", "value"}},
        {FaultKind::hs_error, "hs_error", {"payload"}},
        {FaultKind::failure, "failure", {"rc", "length"}},
        {FaultKind::stale, "stale", {}},
        {FaultKind::stall, "stall", {"ms", "jitter_ms"}},
        {FaultKind::corrupt, "corrupt", {"offset", "mask"}},
        {FaultKind::duplicate, "duplicate", {}},
        {FaultKind::swap, "swap", {}},
        {FaultKind::reset, "reset", {"bytes"}},
        {FaultKind::throttle, "throttle", {"bps"}}};
    return table;
}

const NameTable& headerFields() {
    static const NameTable table{{"mark", 0},  {"major", 1}, {"minor", 2},
                                 {"vport", 3}, {"cage", 4},  {"correlator", 5}};
    return table;
}

// The longest wait a rule may ask for: an hour.
const uint64_t MAX_MS = 3600 * 1000;

void parseNth(const Field& field, FaultRule& rule) {
    const char* what = "must be a request number from 1, or a range such as \"2-5\" or \"3-\"";
    uint64_t first = 0;
    uint64_t last = 0;
    if (field.isText()) {
        const std::string text = field.text();
        const size_t dash = text.find('-');
        const auto from = numberIn(text.substr(0, dash), UINT64_MAX);
        const auto to =
            dash == std::string::npos || dash + 1 == text.size()
                ? std::optional<uint64_t>(dash == std::string::npos ? from.value_or(0) : UINT64_MAX)
                : numberIn(text.substr(dash + 1), UINT64_MAX);
        if (!from || !to)
            field.fail(what);
        first = *from;
        last = *to;
    } else {
        first = last = field.number(UINT64_MAX);
    }
    if (first == 0 || last < first)
        field.fail(what);
    rule.nth_first = first;
    rule.nth_last = last;
}

// The mark as its four bytes in wire order, as a record shows them ("abababab" or
// "0xabababab"), or as a JSON number.
uint32_t markValue(const Field& value) {
    if (!value.isText())
        return static_cast<uint32_t>(value.number(0xFFFFFFFF));
    const Bytes bytes = value.bytes();
    if (bytes.size() != 4)
        value.fail("the mark has 4 bytes");
    return getLe32(bytes.data());
}

void parseWrong(const Field& field, FaultRule& rule) {
    const Field which = field["field"];
    const auto named = lookUp(headerFields(), which.text());
    if (!named)
        which.fail("must be one of " + listNames(headerFields()));
    rule.field = static_cast<HeaderField>(*named);
    rule.description += ",field=" + which.text();
    if (!field.has("value"))
        return;
    const Field value = field["value"];
    switch (rule.field) {
        case HeaderField::correlator:
            rule.data = value.bytes();
            if (rule.data.size() > HS_CORRELATOR_SIZE)
                value.fail("a correlator has 16 bytes");
            rule.description += ",value=" + toHex(rule.data.data(), rule.data.size());
            return;
        case HeaderField::mark:
            rule.value = markValue(value);
            break;
        case HeaderField::vport:
            rule.value = static_cast<uint32_t>(value.number(0xFFFFFFFF));
            break;
        case HeaderField::major:
            rule.value = static_cast<uint32_t>(value.number(0xFF, &majorNames()));
            break;
        case HeaderField::minor:
            rule.value = static_cast<uint32_t>(value.number(0xFF, &minorNames()));
            break;
        case HeaderField::cage:
            rule.value = static_cast<uint32_t>(value.number(0xFF));
            break;
    }
    rule.description += ",value=" + std::to_string(*rule.value);
}

// A value near the right one, for a wrong field that the rule gives no value for.
void spoil(Header& header, const Header& request, const FaultRule& rule) {
    const uint32_t value = rule.value.value_or(0);
    const bool given = rule.value.has_value();
    switch (rule.field) {
        case HeaderField::mark:
            header.bop = given ? value : 0;
            break;
        case HeaderField::major:
            header.major = static_cast<uint8_t>(given ? value : header.major + 1u);
            break;
        case HeaderField::minor:
            // By default the request's own minor: neither its response nor its failure.
            header.minor = static_cast<uint8_t>(given ? value : request.minor);
            break;
        case HeaderField::vport:
            header.vport = given ? value : header.vport + 1;
            break;
        case HeaderField::cage:
            header.cage = static_cast<uint8_t>(given ? value : header.cage + 1u);
            break;
        case HeaderField::correlator:
            if (rule.data.empty()) {
                header.corr[0] ^= 0x01;
            } else {
                std::memset(header.corr, 0, HS_CORRELATOR_SIZE);
                std::memcpy(header.corr, rule.data.data(), rule.data.size());
            }
            break;
    }
}

}  // namespace

bool FaultRule::matches(const Header& request, uint64_t nth) const {
    return (!major || *major == request.major) && (!minor || *minor == request.minor) &&
           (!vport || *vport == request.vport) && nth >= nth_first && nth <= nth_last;
}

FaultRule parseFaultRule(const Field& field) {
    const Field kind = field["kind"];
    const std::string name = kind.text();
    const KindInfo* info = nullptr;
    for (const KindInfo& candidate : kinds()) {
        if (name == candidate.name)
            info = &candidate;
    }
    if (!info) {
        std::string known;
        for (const KindInfo& candidate : kinds()) {
            known += (known.empty() ? "" : ", ") + std::string(candidate.name);
        }
        kind.fail("unknown kind \"" + name + "\" (known: " + known + ")");
    }
    std::vector<std::string> keys{"kind", "major", "minor", "vport", "nth", "p"};
    keys.insert(keys.end(), info->keys.begin(), info->keys.end());
    field.allowOnly(keys);

    FaultRule rule;
    rule.kind = info->kind;
    rule.description = name;
    if (field.has("major")) {
        rule.major = static_cast<unsigned char>(field["major"].number(0xFF, &majorNames()));
    }
    if (field.has("minor")) {
        rule.minor = static_cast<unsigned char>(field["minor"].number(0xFF, &minorNames()));
    }
    if (field.has("vport"))
        rule.vport = static_cast<uint32_t>(field["vport"].number(0xFFFFFFFF));
    if (field.has("nth"))
        parseNth(field["nth"], rule);
    if (field.has("p"))
        rule.p = field["p"].fraction();

    switch (rule.kind) {
        case FaultKind::delay_header:
        case FaultKind::delay_payload:
        case FaultKind::stall:
            rule.ms = static_cast<unsigned int>(field["ms"].number(MAX_MS));
            rule.description += ",ms=" + std::to_string(rule.ms);
            if (field.has("jitter_ms")) {
                rule.jitter_ms = static_cast<unsigned int>(field["jitter_ms"].number(MAX_MS));
                rule.description += ",jitter_ms=" + std::to_string(rule.jitter_ms);
            }
            break;
        case FaultKind::split:
            rule.piece = field["piece"].number(HS_MAX_MESSAGE);
            if (rule.piece == 0)
                field["piece"].fail("a piece has at least 1 byte");
            if (field.has("gap_ms"))
                rule.gap_ms = static_cast<unsigned int>(field["gap_ms"].number(MAX_MS));
            rule.description +=
                ",piece=" + std::to_string(rule.piece) + ",gap_ms=" + std::to_string(rule.gap_ms);
            break;
        case FaultKind::close_after:
            rule.bytes = field["bytes"].number(HS_MAX_MESSAGE);
            rule.description += ",bytes=" + std::to_string(rule.bytes);
            break;
        case FaultKind::reset:
            if (field.has("bytes"))
                rule.bytes = field["bytes"].number(HS_MAX_MESSAGE);
            rule.description += ",bytes=" + std::to_string(rule.bytes);
            break;
        case FaultKind::corrupt:
            rule.offset = field["offset"].number(HS_MAX_MESSAGE - 1);
            rule.data = field.has("mask") ? field["mask"].bytes() : Bytes{0xFF};
            if (rule.data.empty())
                field["mask"].fail("a mask has at least 1 byte");
            rule.description += ",offset=" + std::to_string(rule.offset) +
                                ",mask=" + toHex(rule.data.data(), rule.data.size());
            break;
        case FaultKind::throttle:
            rule.bps = field["bps"].number(UINT32_MAX);
            if (rule.bps == 0)
                field["bps"].fail("at least 1 byte per second");
            rule.description += ",bps=" + std::to_string(rule.bps);
            break;
        case FaultKind::wrong:
            parseWrong(field, rule);
            break;
        case FaultKind::hs_error:
            if (field.has("payload"))
                rule.data = field["payload"].bytes();
            // The log shows a long payload by its first bytes and its length.
            rule.description +=
                ",payload=" + toHex(rule.data.data(), std::min<size_t>(rule.data.size(), 16)) +
                (rule.data.size() > 16 ? "...(" + std::to_string(rule.data.size()) + " bytes)"
                                       : "");
            break;
        case FaultKind::failure:
            rule.rc = field["rc"].code(returnCodeNames());
            if (field.has("length"))
                rule.length = field["length"].number(HS_MAX_PAYLOAD);
            rule.description += ",rc=" + std::to_string(rule.rc);
            if (rule.length != 4)
                rule.description += ",length=" + std::to_string(rule.length);
            break;
        case FaultKind::no_answer:
        case FaultKind::stale:
        case FaultKind::duplicate:
        case FaultKind::swap:
            break;
    }
    if (rule.p < 1) {
        char text[32];
        std::snprintf(text, sizeof text, ",p=%g", rule.p);
        rule.description += text;
    }
    return rule;
}

FaultRule parseFaultOption(const std::string& text) {
    nlohmann::json object = nlohmann::json::object();
    size_t start = 0;
    for (bool first = true;; first = false) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma - start);
        if (first) {
            object["kind"] = item;
        } else {
            const size_t equals = item.find('=');
            if (equals == std::string::npos || equals == 0) {
                throw ConfigError(item, "expected KEY=VALUE");
            }
            const std::string key = item.substr(0, equals);
            if (object.contains(key))
                throw ConfigError(key, "given twice");
            object[key] = item.substr(equals + 1);
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return parseFaultRule(Field(object, "", ""));
}

bool hasKind(const std::vector<FaultRule>& rules, FaultKind kind) {
    for (const FaultRule& rule : rules) {
        if (rule.kind == kind)
            return true;
    }
    return false;
}

std::vector<const FaultRule*> matchingRules(const std::vector<FaultRule>& rules,
                                            const Header& request, uint64_t nth) {
    std::vector<const FaultRule*> matching;
    for (const FaultRule& rule : rules) {
        if (rule.matches(request, nth))
            matching.push_back(&rule);
    }
    return matching;
}

unsigned int stallOf(const std::vector<const FaultRule*>& rules) {
    unsigned int ms = 0;
    for (const FaultRule* rule : rules) {
        if (rule->kind == FaultKind::stall)
            ms += rule->ms;
    }
    return ms;
}

Delivery applyFaults(const std::vector<const FaultRule*>& rules, const Header& request,
                     Answer& answer, const Bytes* previous) {
    Delivery delivery;
    for (const FaultRule* rule : rules) {
        delivery.faults.push_back(rule->description);
        switch (rule->kind) {
            case FaultKind::delay_header:
                delivery.delay_header_ms += rule->ms;
                break;
            case FaultKind::delay_payload:
                delivery.delay_payload_ms += rule->ms;
                break;
            case FaultKind::split:
                delivery.piece = rule->piece;
                delivery.gap_ms = rule->gap_ms;
                break;
            case FaultKind::close_after:
                delivery.close_after =
                    std::min(delivery.close_after.value_or(rule->bytes), rule->bytes);
                break;
            case FaultKind::no_answer:
                delivery.no_answer = true;
                break;
            case FaultKind::wrong:
                spoil(answer.header, request, *rule);
                break;
            case FaultKind::hs_error:
                answer.header.major = HS_ERROR;
                answer.head = rule->data;
                answer.body = nullptr;
                answer.body_size = 0;
                break;
            case FaultKind::failure:
                makeFailure(answer, rule->rc);
                answer.head.resize(rule->length, 0);
                break;
            case FaultKind::stale:
                if (previous) {
                    answer.header = decodeHeader(previous->data());
                    answer.head.clear();
                    answer.body = previous->data() + HS_HEADER_SIZE;
                    answer.body_size = previous->size() - HS_HEADER_SIZE;
                } else {
                    // A connection's first request has no previous answer: a correlator of
                    // no request stands in for it.
                    std::memset(answer.header.corr, 0, HS_CORRELATOR_SIZE);
                }
                break;
            case FaultKind::stall:
                break;  // applied before the request's payload is read
            case FaultKind::corrupt:
                delivery.corruptions.emplace_back(rule->offset, rule->data);
                break;
            case FaultKind::duplicate:
                delivery.copies = 2;
                break;
            case FaultKind::swap:
                delivery.swap = true;
                break;
            case FaultKind::reset:
                delivery.reset = true;
                delivery.close_after =
                    std::min(delivery.close_after.value_or(rule->bytes), rule->bytes);
                break;
            case FaultKind::throttle:
                delivery.bps = delivery.bps ? std::min(delivery.bps, rule->bps) : rule->bps;
                break;
        }
    }
    return delivery;
}

void corrupt(const Delivery& delivery, Answer& answer,
             std::array<unsigned char, HS_HEADER_SIZE>& wire_header) {
    if (delivery.corruptions.empty())
        return;
    if (answer.body_size > 0) {
        answer.head.insert(answer.head.end(), answer.body, answer.body + answer.body_size);
        answer.body = nullptr;
        answer.body_size = 0;
    }
    for (const auto& [offset, mask] : delivery.corruptions) {
        for (size_t i = 0; i < mask.size(); ++i) {
            const size_t at = offset + i;
            if (at < HS_HEADER_SIZE)
                wire_header[at] ^= mask[i];
            else if (at - HS_HEADER_SIZE < answer.head.size())
                answer.head[at - HS_HEADER_SIZE] ^= mask[i];
        }
    }
}
