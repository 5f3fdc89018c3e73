/*
 * Turns the text of a fault rule into functions and applies them to answers. parseFaultOption()
 * rewrites the command-line form as a JSON object for parseFaultRule(), which finds the kind's row
 * in faultKinds() and lets it read its keys into a FaultEffect. For a request, deliveryOf() folds
 * the delivery side of the rules that hit into one Delivery; faultAnswer() then runs their changes
 * in order, encodes the header and applies the corruptions of that Delivery. parseFaultRule()
 * builds the rule's description and ruleText() takes it apart again, so the two must agree on its
 * layout.
 */
#include "faults.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "responder.h"

namespace {

// The longest wait a rule may ask for: an hour.
const uint64_t MAX_MS = 3600 * 1000;

std::string setting(const char* key, uint64_t value) {
    return std::string(",") + key + "=" + std::to_string(value);
}

// Leaves `deliver` empty, which deliveryOf() tests before calling; delivering() leaves `change`
// empty for faultAnswer() in the same way.
FaultEffect changing(
    std::function<void(Answer& answer, const Header& request, const Bytes* previous)> change) {
    FaultEffect effect;
    effect.change = std::move(change);
    return effect;
}

FaultEffect delivering(std::function<void(Delivery& delivery, double shift)> deliver) {
    FaultEffect effect;
    effect.deliver = std::move(deliver);
    return effect;
}

unsigned int milliseconds(const Field& field) {
    return static_cast<unsigned int>(field.number(MAX_MS));
}

// A wait of `ms`, moved by up to `jitter_ms` either way.
struct Delay {
    unsigned int ms;
    unsigned int jitter_ms;

    // The sum is worked out in double, so that a negative shift cannot wrap around, then rounded
    // to the nearest millisecond. With ms 100 and jitter_ms 50 a shift of -0.5 gives 75; with ms
    // 10 a shift of -1 gives -40, which becomes 0.
    unsigned int at(double shift) const {
        if (jitter_ms == 0)
            return ms;
        const double drawn = ms + shift * jitter_ms;
        return drawn > 0 ? static_cast<unsigned int>(drawn + 0.5) : 0;
    }
};

// The kinds that wait: each adds its delay to the `wait` of the delivery.
template <unsigned int Delivery::*wait>
FaultEffect readDelay(const Field& rule, std::string& description) {
    Delay delay{milliseconds(rule["ms"]), 0};
    description += setting("ms", delay.ms);
    if (rule.has("jitter_ms")) {
        delay.jitter_ms = milliseconds(rule["jitter_ms"]);
        description += setting("jitter_ms", delay.jitter_ms);
    }
    // Adding rather than setting lets several rules of one kind add up: delays of 100 and 50 ms
    // make 150.
    return delivering(
        [delay](Delivery& delivery, double shift) { delivery.*wait += delay.at(shift); });
}

// The earliest cut wins, whatever the order of the rules: 100 and then 40 bytes leave 40, and so
// do 40 and then 100.
void cutAfter(Delivery& delivery, size_t bytes) {
    delivery.close_after = std::min(delivery.close_after.value_or(bytes), bytes);
}

// The order has to match the numbers in headerFields(), because readWrong() casts the number it
// looks up straight to this type.
enum class HeaderField { mark, major, minor, vport, cage, correlator };

const NameTable& headerFields() {
    static const NameTable table{{"mark", 0},  {"major", 1}, {"minor", 2},
                                 {"vport", 3}, {"cage", 4},  {"correlator", 5}};
    return table;
}

// The mark as its four bytes in wire order, as a record shows them ("abababab" or
// "0xabababab"), or as a JSON number.
uint32_t markValue(const Field& value) {
    // Values given with --fault arrive as text, so there the mark is read as bytes. The bytes 11
    // 22 33 44 become the number 0x44332211.
    if (!value.isText())
        return static_cast<uint32_t>(value.number(0xFFFFFFFF));
    const Bytes bytes = value.bytes();
    if (bytes.size() != 4)
        value.fail("the mark has 4 bytes");
    return getLe32(bytes.data());
}

// One header field of the answer made wrong: set to `value` when the rule gives one, else
// to a value near the right one.
struct WrongField {
    HeaderField field = HeaderField::mark;
    std::optional<uint32_t> value;
    Bytes correlator;  // the bytes sent, zero-padded; none: the first byte flipped

    void applyTo(Header& header, const Header& request) const {
        const bool given = value.has_value();
        const uint32_t number = value.value_or(0);
        switch (field) {
            case HeaderField::mark:
                header.bop = given ? number : 0;
                break;
            case HeaderField::major:
                header.major = static_cast<uint8_t>(given ? number : header.major + 1u);
                break;
            case HeaderField::minor:
                // By default the request's own minor: neither its response nor its failure.
                header.minor = static_cast<uint8_t>(given ? number : request.minor);
                break;
            case HeaderField::vport:
                header.vport = given ? number : header.vport + 1;
                break;
            case HeaderField::cage:
                header.cage = static_cast<uint8_t>(given ? number : header.cage + 1u);
                break;
            case HeaderField::correlator:
                if (correlator.empty()) {
                    header.corr[0] ^= 0x01;
                } else {
                    // The copy relies on readWrong() having refused more than HS_CORRELATOR_SIZE
                    // bytes; a shorter value leaves zeros behind it.
                    std::memset(header.corr, 0, HS_CORRELATOR_SIZE);
                    std::memcpy(header.corr, correlator.data(), correlator.size());
                }
                break;
        }
    }
};

// Builds a WrongField and captures it by value in the effect, which then needs nothing of the
// parsed rule. The limit for each field keeps a given value within the header field that applyTo()
// casts it to.
FaultEffect readWrong(const Field& rule, std::string& description) {
    const Field which = rule["field"];
    const auto named = lookUp(headerFields(), which.text());
    if (!named)
        which.fail("must be one of " + listNames(headerFields()));
    WrongField wrong;
    wrong.field = static_cast<HeaderField>(*named);
    description += ",field=" + which.text();
    if (rule.has("value")) {
        const Field value = rule["value"];
        switch (wrong.field) {
            case HeaderField::correlator:
                wrong.correlator = value.bytes();
                if (wrong.correlator.size() > HS_CORRELATOR_SIZE)
                    value.fail("a correlator has 16 bytes");
                description += ",value=" + toHex(wrong.correlator.data(), wrong.correlator.size());
                break;
            case HeaderField::mark:
                wrong.value = markValue(value);
                break;
            case HeaderField::vport:
                wrong.value = static_cast<uint32_t>(value.number(0xFFFFFFFF));
                break;
            case HeaderField::major:
                wrong.value = static_cast<uint32_t>(value.number(0xFF, &majorNames()));
                break;
            case HeaderField::minor:
                wrong.value = static_cast<uint32_t>(value.number(0xFF, &minorNames()));
                break;
            case HeaderField::cage:
                wrong.value = static_cast<uint32_t>(value.number(0xFF));
                break;
        }
        if (wrong.value)
            description += setting("value", *wrong.value);
    }
    return changing([wrong](Answer& answer, const Header& request, const Bytes*) {
        wrong.applyTo(answer.header, request);
    });
}

// Sets an inclusive range: "7" gives 7 to 7, "2-5" gives 2 to 5 and "3-" gives 3 to UINT64_MAX.
// Zero and a backward range such as "5-2" are refused, since requests are counted from 1.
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

const FaultKind* kindNamed(const std::string& name) {
    for (const FaultKind& kind : faultKinds()) {
        if (name == kind.name)
            return &kind;
    }
    return nullptr;
}

// A rule's chance as its description and its listing write it.
std::string probabilityText(double p) {
    // parseFaultRule() and ruleText() both have to use this function, because ruleText() strips
    // the chance from the description by the length of this text.
    char text[32];
    std::snprintf(text, sizeof text, ",p=%g", p);
    return text;
}

}  // namespace

const std::vector<FaultKind>& faultKinds() {
    // Built on first use and then shared, so pointers to its rows stay valid after the call.
    // parseFaultRule() accepts only a row's keys beyond the common ones, so a key that the row's
    // reader asks for has to stand in its list too.
    static const std::vector<FaultKind> table{
        {"delay_header", {"ms", "jitter_ms"}, readDelay<&Delivery::delay_header_ms>},
        {"delay_payload", {"ms", "jitter_ms"}, readDelay<&Delivery::delay_payload_ms>},
        {"split",
         {"piece", "gap_ms"},
         [](const Field& rule, std::string& description) {
             const size_t piece = rule["piece"].number(HS_MAX_MESSAGE);
             if (piece == 0)
                 rule["piece"].fail("a piece has at least 1 byte");
             const unsigned int gap_ms = rule.has("gap_ms") ? milliseconds(rule["gap_ms"]) : 0;
             description += setting("piece", piece) + setting("gap_ms", gap_ms);
             return delivering([piece, gap_ms](Delivery& delivery, double) {
                 // Set, not added: of several split rules the last one decides both values.
                 delivery.piece = piece;
                 delivery.gap_ms = gap_ms;
             });
         }},
        {"close_after",
         {"bytes"},
         [](const Field& rule, std::string& description) {
             const size_t bytes = rule["bytes"].number(HS_MAX_MESSAGE);
             description += setting("bytes", bytes);
             return delivering([bytes](Delivery& delivery, double) { cutAfter(delivery, bytes); });
         }},
        {"no_answer",
         {},
         [](const Field&, std::string&) {
             return delivering([](Delivery& delivery, double) { delivery.no_answer = true; });
         }},
        {"wrong", {"field", "value"}, readWrong},
        {"hs_error",
         {"payload"},
         [](const Field& rule, std::string& description) {
             const Bytes payload = rule.has("payload") ? rule["payload"].bytes() : Bytes();
             // The log shows a long payload by its first bytes and its length.
             description +=
                 ",payload=" + toHex(payload.data(), std::min<size_t>(payload.size(), 16)) +
                 (payload.size() > 16 ? "...(" + std::to_string(payload.size()) + " bytes)" : "");
             return changing([payload](Answer& answer, const Header&, const Bytes*) {
                 // Only the major and the payload are replaced here; the answer's other header
                 // fields stay. Clearing the body keeps the original payload from following the
                 // new one.
                 answer.header.major = HS_ERROR;
                 answer.head = payload;
                 answer.body = nullptr;
                 answer.body_size = 0;
             });
         }},
        {"failure",
         {"rc", "length"},
         [](const Field& rule, std::string& description) {
             const uint32_t rc = rule["rc"].code(returnCodeNames());
             const size_t length = rule.has("length") ? rule["length"].number(HS_MAX_PAYLOAD) : 4;
             description += setting("rc", rc);
             if (length != 4)
                 description += setting("length", length);
             return changing([rc, length](Answer& answer, const Header&, const Bytes*) {
                 makeFailure(answer, rc);
                 // The head is cut or filled with zeros to the length asked for, so that a failure
                 // with too few or too many bytes can be sent.
                 answer.head.resize(length, 0);
             });
         }},
        {"stale",
         {},
         [](const Field&, std::string&) {
             FaultEffect effect =
                 changing([](Answer& answer, const Header&, const Bytes* previous) {
                     if (!previous) {
                         // A connection's first request has no previous answer: a correlator of
                         // no request stands in for it.
                         std::memset(answer.header.corr, 0, HS_CORRELATOR_SIZE);
                         return;
                     }
                     // Replaces header and payload alike, so changes by earlier rules are lost,
                     // while later rules work on the replayed answer.
                     answer.header = decodeHeader(previous->data());
                     answer.head.clear();
                     // Points into the previous answer's bytes without copying them: they have to
                     // stay in place until the answer is sent, or until corrupt() has copied them.
                     answer.body = previous->data() + HS_HEADER_SIZE;
                     answer.body_size = previous->size() - HS_HEADER_SIZE;
                 });
             // Marks the rule as a reader of `previous`; if a caller passes null instead, the
             // answer is treated as a connection's first.
             effect.reads_previous = true;
             return effect;
         }},
        {"stall", {"ms", "jitter_ms"}, readDelay<&Delivery::read_pause_ms>},
        {"corrupt",
         {"offset", "mask"},
         [](const Field& rule, std::string& description) {
             const size_t offset = rule["offset"].number(HS_MAX_MESSAGE - 1);
             const Bytes mask = rule.has("mask") ? rule["mask"].bytes() : Bytes{0xFF};
             if (mask.empty())
                 rule["mask"].fail("a mask has at least 1 byte");
             description += setting("offset", offset) + ",mask=" + toHex(mask.data(), mask.size());
             return delivering([offset, mask](Delivery& delivery, double) {
                 delivery.corruptions.emplace_back(offset, mask);
             });
         }},
        {"duplicate",
         {},
         [](const Field&, std::string&) {
             return delivering([](Delivery& delivery, double) { delivery.copies = 2; });
         }},
        {"swap",
         {},
         [](const Field&, std::string&) {
             return delivering([](Delivery& delivery, double) { delivery.swap = true; });
         }},
        {"reset",
         {"bytes"},
         [](const Field& rule, std::string& description) {
             // Without a byte count the cut is at 0, so the connection is reset before any of the
             // answer goes out.
             const size_t bytes = rule.has("bytes") ? rule["bytes"].number(HS_MAX_MESSAGE) : 0;
             description += setting("bytes", bytes);
             return delivering([bytes](Delivery& delivery, double) {
                 delivery.reset = true;
                 // Shares its cut with the close_after kind: the smaller limit ends the stream,
                 // and it ends with a reset either way.
                 cutAfter(delivery, bytes);
             });
         }},
        {"throttle",
         {"bps"},
         [](const Field& rule, std::string& description) {
             const uint64_t bps = rule["bps"].number(UINT32_MAX);
             if (bps == 0)
                 rule["bps"].fail("at least 1 byte per second");
             description += setting("bps", bps);
             return delivering([bps](Delivery& delivery, double) {
                 // The slowest of several rates wins; the unset 0 has to be left out, or the
                 // minimum would always be 0.
                 delivery.bps = delivery.bps ? std::min(delivery.bps, bps) : bps;
             });
         }},
    };
    return table;
}

// All selectors that are set must agree, and both ends of the nth range count. The chance `p`
// plays no part here.
bool FaultRule::matches(const Header& request, uint64_t nth) const {
    return (!major || *major == request.major) && (!minor || *minor == request.minor) &&
           (!vport || *vport == request.vport) && nth >= nth_first && nth <= nth_last;
}

FaultRule parseFaultRule(const Field& field) {
    const Field kind = field["kind"];
    const std::string name = kind.text();
    const FaultKind* row = kindNamed(name);
    if (!row) {
        std::string known;
        for (const FaultKind& candidate : faultKinds()) {
            known += (known.empty() ? "" : ", ") + std::string(candidate.name);
        }
        kind.fail("unknown kind \"" + name + "\" (known: " + known + ")");
    }
    // The keys allowed depend on the kind, so its row must be found first; a key that belongs to
    // another kind is refused instead of being ignored.
    std::vector<std::string> keys{"kind", "major", "minor", "vport", "nth", "p"};
    keys.insert(keys.end(), row->keys.begin(), row->keys.end());
    field.allowOnly(keys);

    FaultRule rule;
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
    // The reader appends its settings after the name, and the chance must come after them, because
    // ruleText() cuts it off the end. The selectors are not put into the description.
    rule.effect = row->read(field, rule.description);
    if (rule.p < 1)
        rule.description += probabilityText(rule.p);
    return rule;
}

// Each value stays text: "split,piece=10" becomes an object with kind "split" and piece "10". The
// kind is stored first, so a later "kind=" is refused as given twice.
FaultRule parseFaultOption(const std::string& text) {
    nlohmann::json object = nlohmann::json::object();
    size_t start = 0;
    for (bool first = true;; first = false) {
        const size_t comma = text.find(',', start);
        // On the last item `comma` is npos and the count is far too large, which substr() cuts
        // down to the rest of the text.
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

Delivery deliveryOf(const std::vector<FaultRule>& hits) {
    Delivery delivery;
    for (const FaultRule& rule : hits) {
        delivery.faults.push_back(rule.description);
        if (rule.effect.deliver)
            rule.effect.deliver(delivery, rule.shift);
    }
    return delivery;
}

std::array<unsigned char, HS_HEADER_SIZE> faultAnswer(const std::vector<FaultRule>& hits,
                                                      const Delivery& delivery,
                                                      const Header& request, Answer& answer,
                                                      const Bytes* previous) {
    for (const FaultRule& rule : hits) {
        if (rule.effect.change)
            rule.effect.change(answer, request, previous);
    }
    // Encoded after all changes and before the corruptions, so that those hit the final bytes;
    // `answer.header` itself keeps the uncorrupted values.
    auto wire_header = answer.wireHeader();
    corrupt(delivery, answer, wire_header);
    return wire_header;
}

// Puts the selectors and the chance between the kind and its settings: the description
// "failure,rc=1004,p=0.5" of a rule for virtual port 1 is listed as
// "failure,vport=0x0001,p=0.5,rc=1004".
std::string ruleText(const FaultRule& rule) {
    const size_t kind_end = rule.description.find(',');
    std::string text = rule.description.substr(0, kind_end);
    const auto name = [](const NameTable& table, unsigned int value) {
        const std::optional<std::string> known = nameOf(table, value);
        return known ? *known : std::to_string(value);
    };
    if (rule.major)
        text += ",major=" + name(majorNames(), *rule.major);
    if (rule.minor)
        text += ",minor=" + name(minorNames(), *rule.minor);
    if (rule.vport) {
        char vport[16];
        std::snprintf(vport, sizeof vport, "0x%04x", static_cast<unsigned int>(*rule.vport));
        text += std::string(",vport=") + vport;
    }
    // The range from 1 to UINT64_MAX is the default and is left out; a single number is written
    // without a dash, and an open end as "3-".
    if (rule.nth_first != 1 || rule.nth_last != UINT64_MAX) {
        text += ",nth=" + std::to_string(rule.nth_first);
        if (rule.nth_last != rule.nth_first)
            text += "-" + (rule.nth_last == UINT64_MAX ? "" : std::to_string(rule.nth_last));
    }
    // The description ends with the chance, which stands once, here, with the selectors.
    const std::string chance = rule.p < 1 ? probabilityText(rule.p) : "";
    text += chance;
    // The settings lie between the name and the chance: of the 21 characters in
    // "failure,rc=1004,p=0.5", 7 belong to the kind and 6 to the chance, which leaves the 8 of
    // ",rc=1004".
    if (kind_end != std::string::npos)
        text +=
            rule.description.substr(kind_end, rule.description.size() - kind_end - chance.size());
    return text;
}
