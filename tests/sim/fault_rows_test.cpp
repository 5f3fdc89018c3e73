// The fault kinds' rows in process: what each reads from a rule, the errors of its keys, and
// what it makes of an answer the test holds and of that answer's delivery; and the reference
// and the man page list every row, with its keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "faults.h"
#include "rule_book.h"

namespace {

// Case tables drive most of these tests: rule text is parsed here, by the JSON parser if it opens
// with a brace and by the option parser otherwise, and the result or the error is compared word
// for word. The effect suite carries parsed rules further, through `deliveryOf` and then
// `faultAnswer`, and flattens the outcome into two strings, the bytes as hex and the timing as
// words. No socket is opened and nothing sleeps. The last tests hold the documentation to
// `faultKinds()`, order included, so a new kind must take the same place in the code, the README
// table and the man page.
FaultRule parsed(const std::string& text) {
    if (text.rfind('{', 0) == 0) {
        const nlohmann::json object = nlohmann::json::parse(text);
        return parseFaultRule(Field(object, "faults[0]", ""));
    }
    return parseFaultOption(text);
}

struct ParseCase {
    const char* rule;  // in the --fault syntax, or a configuration file's JSON object
    const char* description;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be shown as the raw bytes of its pointers instead of its
// rule.
void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.rule;
}

class FaultRowsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FaultRowsParse, ReadsTheKindsKeysIntoItsDescription) {
    EXPECT_EQ(parsed(GetParam().rule).description, GetParam().description);
}

// Descriptions are normalised, not echoed. Hex and names become decimal, and selectors such as nth
// and minor are dropped while p goes last. Byte values for the mark are read little-endian:
// 01020304 is 0x04030201, which prints as 67305985. A signed -1 for rc prints as 4294967295. A
// failure length of 4 is left out because that is the size of the bare code, and a long payload
// shows its first 16 bytes and then its total.
const ParseCase PARSE_CASES[] = {
    ParseCase{"delay_header,ms=500", "delay_header,ms=500"},
    ParseCase{"delay_payload,ms=0x10,jitter_ms=5,p=0.5", "delay_payload,ms=16,jitter_ms=5,p=0.5"},
    ParseCase{R"({"kind": "split", "piece": 7})", "split,piece=7,gap_ms=0"},
    ParseCase{"split,piece=7,gap_ms=20", "split,piece=7,gap_ms=20"},
    ParseCase{"close_after,bytes=10", "close_after,bytes=10"},
    ParseCase{"no_answer,nth=2-", "no_answer"},
    ParseCase{"wrong,field=correlator", "wrong,field=correlator"},
    ParseCase{"wrong,field=correlator,value=01 02", "wrong,field=correlator,value=0102"},
    ParseCase{"wrong,field=mark,value=01020304", "wrong,field=mark,value=67305985"},
    ParseCase{R"({"kind": "wrong", "field": "mark", "value": 7})", "wrong,field=mark,value=7"},
    ParseCase{"wrong,field=minor,value=QUERY_VERSION_FAILURE", "wrong,field=minor,value=31"},
    ParseCase{"wrong,field=vport,value=0xffffffff", "wrong,field=vport,value=4294967295"},
    ParseCase{"hs_error", "hs_error,payload="},
    ParseCase{"hs_error,payload=000102030405060708090a0b0c0d0e0f10",
              "hs_error,payload=000102030405060708090a0b0c0d0e0f...(17 bytes)"},
    ParseCase{"failure,rc=hs_msg_time_out", "failure,rc=1004"},
    ParseCase{R"({"kind": "failure", "rc": -1, "length": 6})", "failure,rc=4294967295,length=6"},
    ParseCase{"failure,rc=7,length=4", "failure,rc=7"},
    ParseCase{"stale,minor=QUERY_VERSION_REQUEST", "stale"},
    ParseCase{"stall,ms=2000,jitter_ms=0", "stall,ms=2000,jitter_ms=0"},
    ParseCase{"corrupt,offset=30", "corrupt,offset=30,mask=ff"},
    ParseCase{"corrupt,offset=0,mask=ff 00", "corrupt,offset=0,mask=ff00"},
    ParseCase{"duplicate,p=0.25", "duplicate,p=0.25"},  // p after the kind's keys
    ParseCase{"swap", "swap"},
    ParseCase{"reset", "reset,bytes=0"},  // no bytes by default
    ParseCase{"throttle,bps=100", "throttle,bps=100"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, FaultRowsParse, ::testing::ValuesIn(PARSE_CASES));

// The control socket lists a rule in the --fault syntax, each setting once, so that the
// listing reads back as the rule.
TEST(FaultRowsListing, NamesEachSettingOnceAndReadsBack) {
    // Here the second member holds the expected listing, not the rule's description. The two
    // differ in order: a listing puts minor, nth and p before the kind's own keys, so
    // `ms=16,jitter_ms=5,p=0.5` is listed as `p=0.5,ms=16,jitter_ms=5`. A probability of 0 is
    // still listed, since dropping it would turn a rule that is off into one that fires.
    const ParseCase cases[] = {
        {"no_answer,nth=3,p=0.7", "no_answer,nth=3,p=0.7"},
        {"delay_payload,ms=16,jitter_ms=5,p=0.5", "delay_payload,p=0.5,ms=16,jitter_ms=5"},
        {"failure,rc=7,minor=QUERY_VERSION_REQUEST", "failure,minor=QUERY_VERSION_REQUEST,rc=7"},
        {"swap,p=0", "swap,p=0"},
        {"stale", "stale"},
    };
    for (const ParseCase& c : cases) {
        const FaultRule rule = parsed(c.rule);
        EXPECT_EQ(ruleText(rule), c.description) << c.rule;
        // The round trip compares descriptions, and these do not carry nth or minor. Those
        // settings are checked by the exact listing on the line before.
        EXPECT_EQ(parsed(ruleText(rule)).description, rule.description) << c.rule;
    }
}

// `field` is the bare key for an option and a path such as `faults[0].bytes` for JSON. It is empty
// when the complaint is about a key the kind does not know, because the message then names the key
// itself.
struct ErrorCase {
    const char* rule;
    const char* field;
    const char* what;
};

void PrintTo(const ErrorCase& c, std::ostream* out) {
    *out << c.rule;
}

class FaultRowsRefuse : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FaultRowsRefuse, NamesTheKeyAndTheProblem) {
    const ErrorCase& c = GetParam();
    try {
        parsed(c.rule);
        // Reached when parsing returns normally. The failure is recorded without throwing, so the
        // handler below does not see it.
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& error) {
        EXPECT_EQ(error.field(), c.field);
        // Compares the characters; a plain equality check on two C strings would compare their
        // addresses.
        EXPECT_STREQ(error.what(), c.what);
    }
}

const ErrorCase ERROR_CASES[] = {
    ErrorCase{"delay_header", "ms", "missing"},
    ErrorCase{"delay_payload,ms=3600001", "ms", "'3600001' is out of range (0 to 3600000)"},
    ErrorCase{R"({"kind": "stall", "ms": 1, "jitter_ms": "x"})", "faults[0].jitter_ms",
              "'x' is not a number (write decimal or 0x-hex)"},
    ErrorCase{"split,piece=0", "piece", "a piece has at least 1 byte"},
    ErrorCase{"split,piece=1,gap_ms=-1", "gap_ms", "'-1' must be 0 or more"},
    ErrorCase{"split,piece=1,gap_ms=--1", "gap_ms",
              "'--1' is not a number (write decimal or 0x-hex)"},
    ErrorCase{"close_after", "bytes", "missing"},
    ErrorCase{"no_answer,bytes=1", "",
              "unknown field \"bytes\" (known: kind, major, minor, vport, nth, p)"},
    ErrorCase{"wrong", "field", "missing"},
    ErrorCase{"wrong,field=trailer", "field",
              "must be one of mark, major, minor, vport, cage, correlator"},
    ErrorCase{"wrong,field=mark,value=0102", "value", "the mark has 4 bytes"},
    ErrorCase{"wrong,field=correlator,value=000102030405060708090a0b0c0d0e0f10", "value",
              "a correlator has 16 bytes"},
    ErrorCase{"wrong,field=cage,value=256", "value", "'256' is out of range (0 to 255)"},
    ErrorCase{"hs_error,payload=0g", "payload",
              "'0g' is not hex: 'g' is not a hex digit (write bytes as 0a0b, 0a 0b or 0x0a,0x0b)"},
    ErrorCase{"failure", "rc", "missing"},
    ErrorCase{"failure,rc=1,length=65536", "length", "'65536' is out of range (0 to 65535)"},
    ErrorCase{"stale,ms=1", "", "unknown field \"ms\" (known: kind, major, minor, vport, nth, p)"},
    ErrorCase{"corrupt", "offset", "missing"},
    ErrorCase{"corrupt,offset=65565", "offset", "'65565' is out of range (0 to 65564)"},
    ErrorCase{"corrupt,offset=1,mask=", "mask", "a mask has at least 1 byte"},
    ErrorCase{"duplicate,nth=0", "nth",
              "must be a request number from 1, or a range such as \"2-5\" or \"3-\""},
    ErrorCase{"swap,p=2", "p", "must be a number from 0 to 1, not \"2\""},
    ErrorCase{R"({"kind": "reset", "bytes": 65566})", "faults[0].bytes",
              "65566 is more than 65565"},
    ErrorCase{"throttle,bps=0", "bps", "at least 1 byte per second"},
    ErrorCase{"delay_header,ms=1,ms=2", "ms", "given twice"},
    ErrorCase{"delay_header,ms", "ms", "expected KEY=VALUE"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, FaultRowsRefuse, ::testing::ValuesIn(ERROR_CASES));

// The request answered, and the connection's previous answer for stale.
Header request() {
    Header header;
    header.major = HS_QUERY;
    header.minor = QUERY_VERSION_REQUEST;
    header.vport = 0x0101;
    header.cage = 2;
    // Copies ten characters without the terminating zero. The expected wires show the other six
    // correlator bytes as zeros, so they rely on the header starting out zeroed.
    std::memcpy(header.corr, "HwSComm:7:", 10);
    return header;
}

const Bytes& previousAnswer() {
    // Built once and kept for the whole run, so the effect test can pass its address on. It
    // differs from the current answer in length, correlator and payload, which makes a stale
    // answer visible in each of those fields.
    static const Bytes bytes = [] {
        Header header = request();
        header.minor = QUERY_VERSION_RESPONSE;
        header.length = 1;
        std::memcpy(header.corr, "HwSComm:6:", 10);
        Bytes wire = encodeHeader(header);
        wire.push_back(0x36);
        return wire;
    }();
    return bytes;
}

// The wire bytes in hex, a space where each header field ends (mark, major, minor, length,
// vport, cage, trailer, correlator) and before the payload; " | " between answers of `size`.
std::string fields(const Bytes& wire, size_t size) {
    // Offsets from the start of one answer, in rising order. The last is the full answer size,
    // which must not be zero, or the loop below would never advance.
    const size_t ends[] = {4, 5, 6, 8, 12, 13, 14, HS_HEADER_SIZE, size};
    std::string text;
    for (size_t start = 0; start < wire.size(); start += size) {
        const size_t stop = std::min(start + size, wire.size());
        text += start > 0 ? " |" : "";
        size_t from = start;
        for (const size_t end : ends) {
            // An answer cut short ends in the middle of a field: with 10 bytes left, the vport
            // shows as `0101`, two of its four bytes. Fields wholly past the cut add nothing.
            const size_t to = std::min(stop, start + end);
            if (to > from)
                text += " " + toHex(wire.data() + from, to - from);
            from = std::max(from, to);
        }
    }
    // Drops the space written before the first field. The empty case is handled apart because
    // `substr(1)` on an empty string throws.
    return text.empty() ? text : text.substr(1);
}

// How the delivery sends `end` bytes, in words: "paused MS" for the reading after the
// request's header, "nothing", "wait MS" before the answer's header, each piece's size with
// "+MS" before it where it waits, then "closed" or "reset", and "held" for the next answer.
std::string schedule(Delivery delivery, size_t end) {
    // The delivery was taken by value, so walking through its steps here leaves the caller's copy
    // as it was.
    std::vector<std::string> words;
    if (delivery.read_pause_ms > 0)
        words.push_back("paused " + std::to_string(delivery.read_pause_ms));
    if (delivery.no_answer)
        words.emplace_back("nothing");
    if (!delivery.no_answer && delivery.delay_header_ms > 0)
        words.push_back("wait " + std::to_string(delivery.delay_header_ms));
    // A made-up clock that moves only by the waits the delivery asks for. Rate-limited schedules
    // therefore come out the same on each run and take no real time.
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    for (size_t sent = 0; sent < end;) {
        const Delivery::Step step = delivery.next(sent, end, now);
        // A step has to move forward and stay within the end. One that did not could loop forever
        // or count bytes that do not exist, so it is written into the text, where it fails the
        // comparison.
        if (step.until <= sent || step.until > end) {
            words.push_back("stuck at " + std::to_string(sent));
            break;
        }
        if (step.wait_ms > 0)
            words.push_back("+" + std::to_string(step.wait_ms));
        words.push_back(std::to_string(step.until - sent));
        // The wait comes before the piece, so time advances before the next step is asked for. At
        // 1000 bytes a second the first 20 bytes go at once, the other 17 wait 20 ms, and the text
        // reads `20 +20 17`.
        now += std::chrono::milliseconds(step.wait_ms);
        sent = step.until;
    }
    // A reset is a variant of closing: its flag is looked at only when the delivery also closes
    // after the answer.
    if (delivery.close_after)
        words.emplace_back(delivery.reset ? "reset" : "closed");
    if (delivery.swap)
        words.emplace_back("held");
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// The answer unharmed: the version text, 7 bytes held elsewhere as the inventory holds them.
const char* const UNHARMED =
    "abababab 10 1e 0700 01010000 02 00 487753436f6d6d3a373a000000000000 6877732d73696d";

struct EffectCase {
    std::string rules;  // hitting the request in this order, " + " between them
    std::string wire;   // what the client receives: the answer, or two for duplicate
    std::string schedule;
    double shift = 0;    // drawn for the hits, within their jitter
    bool first = false;  // the connection's first request: no previous answer
};

void PrintTo(const EffectCase& c, std::ostream* out) {
    *out << c.rules;
}

class FaultRowsEffect : public ::testing::TestWithParam<EffectCase> {};

TEST_P(FaultRowsEffect, OnTheAnswerAndItsDelivery) {
    const EffectCase& c = GetParam();
    std::vector<FaultRule> hits;
    // Splits the rules at each " + ". For the last one `plus` is npos, and the huge count that
    // results makes `substr` take the rest of the text. The order is kept because later rules act
    // on what earlier ones left.
    for (size_t start = 0;;) {
        const size_t plus = c.rules.find(" + ", start);
        hits.push_back(parseFaultOption(c.rules.substr(start, plus - start)));
        // Stands in for the random draw, as a fraction of the jitter. With ms=150 and
        // jitter_ms=100, a shift of 0.5 waits 150 + 50 = 200 ms. With jitter_ms=200, a shift of -1
        // would give -50, which counts as no wait.
        hits.back().shift = c.shift;
        if (plus == std::string::npos)
            break;
        start = plus + 3;
    }
    static const Bytes version{'h', 'w', 's', '-', 's', 'i', 'm'};
    Answer answer;
    answer.header = request();
    answer.header.minor = QUERY_VERSION_RESPONSE;
    answer.failure_minor = QUERY_VERSION_FAILURE;
    // The answer points at these bytes and does not own them, so they are static and are compared
    // again at the end: a fault must alter what is sent, not the source it is read from.
    answer.body = version.data();
    answer.body_size = version.size();

    Delivery delivery = deliveryOf(hits);
    // This can replace the answer's body and length as well as its header. A failure, for
    // instance, shrinks the answer from 37 bytes to 34.
    const auto wire_header =
        faultAnswer(hits, delivery, request(), answer, c.first ? nullptr : &previousAnswer());
    // Asked for after the faults have been applied, because the end depends on the answer's final
    // size and on the number of copies: a duplicate of 37 bytes ends at 74.
    const size_t end = delivery.end(answer.size());
    Bytes wire;
    for (size_t copy = 0; copy < delivery.copies; ++copy) {
        answer.forEachPart(wire_header, 0, answer.size(),
                           [&](const unsigned char* data, size_t size) {
                               wire.insert(wire.end(), data, data + size);
                           });
    }
    // Applies the cut of close_after and reset, which the parts gathered above ignore. The minimum
    // keeps the resize from padding the wire with zeros.
    wire.resize(std::min(wire.size(), end));

    EXPECT_EQ(fields(wire, answer.size()), c.wire);
    EXPECT_EQ(schedule(delivery, end), c.schedule);
    EXPECT_EQ(version, Bytes({'h', 'w', 's', '-', 's', 'i', 'm'})) << "bytes held elsewhere";
    // Each rule that hit leaves one entry in the delivery, even when it changes no byte.
    EXPECT_EQ(delivery.faults.size(), hits.size());
}

// Numbers on the wire are little-endian, so HS_MSG_TIME_OUT, 1004 or 0x3ec, appears as `ec030000`.
// A mask is XORed in: 0x10 with 0xff gives `ef`. A stale rule on a connection's first request has
// no earlier answer to send, so it keeps the current body and zeroes the correlator. In the last
// case failure sets the minor to 1f and the later wrong rule overwrites it with 63.
const EffectCase EFFECT_CASES[] = {
    EffectCase{"delay_header,ms=500", UNHARMED, "wait 500 37"},
    EffectCase{"delay_header,ms=150,jitter_ms=100", UNHARMED, "wait 200 37", 0.5},
    EffectCase{"delay_header,ms=150,jitter_ms=200", UNHARMED, "37", -1},
    EffectCase{"delay_payload,ms=500", UNHARMED, "30 +500 7"},
    EffectCase{"split,piece=20,gap_ms=5", UNHARMED, "20 +5 17"},
    EffectCase{"close_after,bytes=10", "abababab 10 1e 0700 0101", "10 closed"},
    EffectCase{"no_answer", "", "nothing"},
    EffectCase{"wrong,field=mark",
               "00000000 10 1e 0700 01010000 02 00 487753436f6d6d3a373a000000000000 "
               "6877732d73696d",
               "37"},
    EffectCase{"wrong,field=major",
               "abababab 11 1e 0700 01010000 02 00 487753436f6d6d3a373a000000000000 "
               "6877732d73696d",
               "37"},
    EffectCase{"wrong,field=minor",
               "abababab 10 1d 0700 01010000 02 00 487753436f6d6d3a373a000000000000 "
               "6877732d73696d",
               "37"},
    EffectCase{"wrong,field=vport,value=0x0201",
               "abababab 10 1e 0700 01020000 02 00 487753436f6d6d3a373a000000000000 "
               "6877732d73696d",
               "37"},
    EffectCase{"wrong,field=cage",
               "abababab 10 1e 0700 01010000 03 00 487753436f6d6d3a373a000000000000 "
               "6877732d73696d",
               "37"},
    EffectCase{"wrong,field=correlator",
               "abababab 10 1e 0700 01010000 02 00 497753436f6d6d3a373a000000000000 "
               "6877732d73696d",
               "37"},
    EffectCase{"wrong,field=correlator,value=0102",
               "abababab 10 1e 0700 01010000 02 00 01020000000000000000000000000000 "
               "6877732d73696d",
               "37"},
    EffectCase{"hs_error,payload=0a0b",
               "abababab b0 1e 0200 01010000 02 00 487753436f6d6d3a373a000000000000 0a0b", "32"},
    EffectCase{"failure,rc=HS_MSG_TIME_OUT",
               "abababab 10 1f 0400 01010000 02 00 487753436f6d6d3a373a000000000000 ec030000",
               "34"},
    EffectCase{"failure,rc=-1,length=2",
               "abababab 10 1f 0200 01010000 02 00 487753436f6d6d3a373a000000000000 ffff", "32"},
    EffectCase{"stale", "abababab 10 1e 0100 01010000 02 00 487753436f6d6d3a363a000000000000 36",
               "31"},
    EffectCase{"stale",
               "abababab 10 1e 0700 01010000 02 00 00000000000000000000000000000000 "
               "6877732d73696d",
               "37", 0, true},
    EffectCase{"stall,ms=2000", UNHARMED, "paused 2000 37"},
    EffectCase{"corrupt,offset=4,mask=ff00",
               "abababab ef 1e 0700 01010000 02 00 487753436f6d6d3a373a000000000000 "
               "6877732d73696d",
               "37"},
    EffectCase{"corrupt,offset=35,mask=ffff",
               "abababab 10 1e 0700 01010000 02 00 487753436f6d6d3a373a000000000000 "
               "6877732d739692",
               "37"},
    EffectCase{"duplicate", std::string(UNHARMED) + " | " + UNHARMED, "74"},
    EffectCase{"swap", UNHARMED, "37 held"},
    EffectCase{"reset,bytes=10", "abababab 10 1e 0700 0101", "10 reset"},
    EffectCase{"reset", "", "reset"},
    EffectCase{"throttle,bps=1000", UNHARMED, "20 +20 17"},
    // Several rules on one request: delays add up, the shortest cut and the slowest
    // rate win, and changes apply in order.
    EffectCase{"delay_header,ms=100 + delay_header,ms=50", UNHARMED, "wait 150 37"},
    EffectCase{"close_after,bytes=20 + reset,bytes=10", "abababab 10 1e 0700 0101", "10 reset"},
    EffectCase{"throttle,bps=2000 + throttle,bps=1000", UNHARMED, "20 +20 17"},
    EffectCase{"failure,rc=5 + wrong,field=minor,value=0x63",
               "abababab 10 63 0400 01010000 02 00 487753436f6d6d3a373a000000000000 05000000",
               "34"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, FaultRowsEffect, ::testing::ValuesIn(EFFECT_CASES));

std::vector<std::string> rowNames() {
    std::vector<std::string> names;
    // Keeps the order of the table, which the error message and the README are compared against.
    for (const FaultKind& kind : faultKinds()) names.emplace_back(kind.name);
    return names;
}

TEST(FaultRowsUnknownKind, IsRefusedWithTheNameOfEveryRow) {
    std::string known;
    // Joined from the table itself, so adding a kind needs no edit here.
    for (const std::string& name : rowNames()) known += (known.empty() ? "" : ", ") + name;
    try {
        parseFaultOption("nosuch,ms=1");
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& error) {
        EXPECT_EQ(error.field(), "kind");
        EXPECT_EQ(error.what(), "unknown kind \"nosuch\" (known: " + known + ")");
    }
}

TEST(FaultRowsRuleBook, KeepsThePreviousAnswerOnlyWhileARuleReadsIt) {
    RuleBook book(1);
    book.add(parseFaultOption("delay_header,ms=1"), RuleSource::option);
    EXPECT_FALSE(book.keepsPrevious());
    // The rule is due on the second request and none is made, so holding such a rule is enough to
    // keep the previous answer, before it has ever fired. The returned id is what removes it
    // again.
    const uint64_t stale = book.add(parseFaultOption("stale,nth=2"), RuleSource::control);
    EXPECT_TRUE(book.keepsPrevious());
    book.remove(stale);
    EXPECT_FALSE(book.keepsPrevious());
}

std::vector<std::string> lines(const std::string& file) {
    std::ifstream in(std::string(HWS_SIM_DOCS) + "/" + file);
    // Does not stop the test. A file that cannot be opened yields no lines, and the caller's
    // comparison then fails as well.
    EXPECT_TRUE(in) << file;
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

// The first text between backticks in `text`.
std::string quoted(const std::string& text) {
    const size_t open = text.find('`');
    // With no backtick at all, `open` is npos and adding 1 wraps to 0, so the second search also
    // finds nothing. A single backtick ends the same way, with an empty result.
    const size_t close = text.find('`', open + 1);
    return close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

TEST(FaultRowsDocumented, TheReferenceTableHasARowPerKindWithItsExample) {
    std::vector<std::string> names;
    bool in_table = false;
    for (const std::string& line : lines("README.md")) {
        // Rows count only after this heading. The dashed line under it is skipped, and the first
        // line that does not start with a bar and a space ends the table.
        if (line.rfind("| Kind | Example |", 0) == 0) {
            in_table = true;
            continue;
        }
        if (!in_table || line.rfind("|---", 0) == 0)
            continue;
        if (line.rfind("| ", 0) != 0)
            break;
        // The search starts past the row's opening bar, so it finds the divider after the first
        // cell. The name is then quoted from the left part and the example from the right.
        const size_t second = line.find(" | ", 2);
        ASSERT_NE(second, std::string::npos) << line;
        names.push_back(quoted(line.substr(0, second)));
        const std::string example = quoted(line.substr(second));
        try {
            const FaultRule rule = parseFaultOption(example);
            // A description opens with its kind's name, so this checks that the example belongs to
            // the row it stands in.
            EXPECT_EQ(rule.description.substr(0, names.back().size()), names.back()) << example;
        } catch (const ConfigError& error) {
            ADD_FAILURE() << example << ": " << error.field() << ": " << error.what();
        }
    }
    EXPECT_EQ(names, rowNames());
}

TEST(FaultRowsDocumented, TheManPageListsEachKindWithItsKeys) {
    std::vector<std::string> listed;
    std::vector<std::string> rows;
    const std::vector<std::string> page = lines("hws-sim.1");
    auto line = std::find(page.begin(), page.end(), ".SH FAULT RULES");
    // The loop also needs a following line, since an entry is read from the line after its `.TP`.
    // It starts on the section heading, which is why the check for the next section lets that one
    // pass.
    for (; line != page.end() && std::next(line) != page.end(); ++line) {
        if (line->rfind(".SH", 0) == 0 && *line != ".SH FAULT RULES")
            break;
        // Within this section each `.TP` is taken for a fault kind, so an entry for anything else
        // would break the comparison.
        if (*line != ".TP")
            continue;
        // ".B name", or ".BR name \" (key, key)\"".
        std::istringstream entry(*std::next(line));
        std::string macro;
        std::string name;
        entry >> macro >> name;
        std::string keys;
        std::getline(entry, keys);
        const size_t open = keys.find('(');
        // Takes the text between the parentheses, so `name` with `(a, b)` becomes `name a, b`. A
        // kind without keys leaves a trailing space after its name, and the rows built below have
        // the same one.
        listed.push_back(
            name + " " +
            (open == std::string::npos ? "" : keys.substr(open + 1, keys.find(')') - open - 1)));
    }
    for (const FaultKind& kind : faultKinds()) {
        std::string keys;
        for (const std::string& key : kind.keys) keys += (keys.empty() ? "" : ", ") + key;
        rows.push_back(std::string(kind.name) + " " + keys);
    }
    // Compares order as well as content, for the kinds and for the keys within each kind.
    EXPECT_EQ(listed, rows);
}

}  // namespace
