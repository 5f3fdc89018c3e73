// Both faces of the library against the fake hardware server: every method sends the same
// bytes for the same arguments, and every answer is accepted or rejected by both with the
// same code.
#include <gtest/gtest.h>

#include <functional>

#include "HwServrComm.h"
#include "fake_hws.h"
#include "hs_constants.h"
#include "hwsclient/client.h"
#include "trace_capture.h"

using hwstest::Bytes;
using hwstest::Conn;
using hwstest::FakeHws;
using hwstest::Header;
using hwstest::hexOf;

namespace {

// viaLegacy and viaClient each turn these values into calls on their own face. A new value needs a
// branch in both, since viaClient's default would send it as a query.
enum class Method { bpa_list, vk_bpa_list, fsp_list, query, pass_through };

// One method call, as either face takes it.
struct Call {
    // Sets only what each call has. The members below keep their defaults until calls() or a test
    // fills them in.
    Call(const char* w, Method m) : what(w), method(m) {}
    const char* what;
    Method method;
    // Read only for vk_bpa_list and fsp_list.
    uint32_t manager = 0;
    unsigned char minors[3] = {};  // query: request, response, failure
    Bytes body;                    // query payload or pass-through command
    hwsclient::PassThru pass;      // pass-through fields (command from `body`)
};

// What a call gave: 0 or the failure's code, the pass-through's status byte, the data.
struct Outcome {
    // The -1 in code and status means "not set". Status keeps it except after an accepted
    // pass-through, so both faces leave the same value for the other methods and compare equal.
    int code = -1;
    int status = -1;
    Bytes data;
    bool operator==(const Outcome& o) const {
        return code == o.code && status == o.status && data == o.data;
    }
};

// GoogleTest finds this operator through the type's namespace and uses it to print both outcomes
// when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "{code " << o.code << ", status " << o.status << ", data " << hexOf(o.data)
               << "}";
}

// Turns the older face's convention, a returned pointer and a code through rc, into an Outcome.
// The data is copied out while the client still exists.
Outcome viaLegacy(const Call& c) {
    HwServrComm client;
    hwstest::TraceCapture quiet;
    // The methods take a pointer to non-const bytes and the call is const, so they get a copy.
    Bytes body = c.body;
    unsigned char* buffer = body.empty() ? nullptr : body.data();
    // The length is 16 bits wide. The longest body used here, 65512 bytes, fits, but one of 65536
    // would become 0.
    const auto length = static_cast<unsigned short>(body.size());
    int rc = -1;
    unsigned char* got = nullptr;
    switch (c.method) {
        case Method::bpa_list:
            got = client.retriveBpaList(&rc);
            break;
        case Method::vk_bpa_list:
            got = client.retriveBpaList_VK(&rc, c.manager);
            break;
        case Method::fsp_list:
            got = client.retriveFspList(&rc, c.manager);
            break;
        case Method::query:
            got = client.retriveHSQuery(&rc, c.minors[0], c.minors[1], c.minors[2], buffer, length);
            break;
        case Method::pass_through:
            got = client.retriveBpaPassThruCmd(&rc, c.pass.port, c.pass.cage, c.pass.data_expected,
                                               buffer, length, c.pass.newer, c.pass.dca);
            break;
    }
    Outcome out;
    // What rc means depends on the method. For lists and queries it is the code. For a
    // pass-through it is the status byte if a pointer came back and the code if not, so 7 with a
    // pointer is status 7, while 1202 with null is a failure.
    if (c.method != Method::pass_through) {
        out.code = rc;
        if (got)
            out.data.assign(got, got + client.getPayloadLength());
    } else if (got) {
        out.code = 0;
        out.status = rc;
        // The pointer may lie inside the payload, so the end is counted from the payload's start.
        // With 07 00 d1 d2 and the pointer on d1 this copies d1 d2, whereas pointer plus length
        // would run two bytes past the end.
        out.data.assign(got, client.getPayload() + client.getPayloadLength());
    } else {
        out.code = rc;
    }
    return out;
}

// Fills in the code alone. Callers add status and data on success, so a failed outcome keeps the
// defaults, just as one from viaLegacy does.
template <class T>
Outcome outcomeOf(const hwsclient::Result<T>& result) {
    Outcome out;
    out.code = result ? 0 : result.error().code();
    return out;
}

Outcome viaClient(const Call& c) {
    hwsclient::Options options;
    // No port is set, just as HwServrComm above is given none.
    options.host = "127.0.0.1";
    options.timeout = std::chrono::seconds(10);
    auto connected = hwsclient::Client::connect(options);
    if (!connected)
        return outcomeOf(connected);
    hwsclient::Client& client = connected.value();
    // Handled apart because its reply carries a status byte beside the data. The other methods all
    // give plain bytes and can share one result variable.
    if (c.method == Method::pass_through) {
        hwsclient::PassThru pass = c.pass;
        pass.command = c.body;
        auto reply = client.passThrough(pass);
        Outcome out = outcomeOf(reply);
        if (reply) {
            out.status = reply.value().status;
            out.data = reply.value().data;
        }
        return out;
    }
    // A placeholder holding an empty success, replaced in every branch of the switch.
    hwsclient::Result<Bytes> got = Bytes();
    switch (c.method) {
        case Method::bpa_list:
            got = client.bpaList();
            break;
        case Method::vk_bpa_list:
            got = client.vkBpaList(c.manager);
            break;
        case Method::fsp_list:
            got = client.fspList(c.manager);
            break;
        // Reached by queries only, as pass-through has already returned.
        default:
            got = client.query(c.minors[0], c.minors[1], c.minors[2], c.body);
            break;
    }
    Outcome out = outcomeOf(got);
    if (got)
        out.data = got.value();
    return out;
}

// Runs `call` through `face` while the server answers the request with `respond(request)`,
// then closes the connection (`close`) or holds it until the client closes it.
Outcome serve(const std::function<Outcome(const Call&)>& face, const Call& call,
              const std::function<Bytes(const Bytes&)>& respond, Bytes* request,
              bool close = false) {
    // A new server for each run, so nothing left from one answer can reach the next.
    FakeHws server;
    server.serve([&](Conn& conn) {
        *request = conn.readRequest();
        // Empty bytes from respond mean that no answer is sent.
        const Bytes reply = respond(*request);
        if (!reply.empty())
            conn.send(reply);
        if (!close)
            conn.waitForEof();
    });
    const Outcome out = face(call);
    // Must follow the call: the script may be waiting for the client to close, and the client is a
    // local of the face, gone once it returns. After the join the script is done with *request, so
    // the caller can read it.
    server.join();
    return out;
}

Bytes cat(Bytes a, const Bytes& b) {
    // Appended byte by byte: GCC 12 at -O2 takes a range insert here for an overflow (a false
    // -Warray-bounds).
    a.reserve(a.size() + b.size());
    for (const auto byte : b) a.push_back(byte);
    return a;
}

struct Answer {
    const char* what;
    int code;  // the code both faces give; 0 for an accepted answer
    // Takes both the call and the request: the right minor may depend on either, as goodMinor
    // shows.
    std::function<Bytes(const Call&, const Bytes& request)> make;
    bool close = false;  // the server closes the connection after it
};

// The minor of an accepted answer. A query names its own, the newer pass-through form has one of
// two constants chosen by dca, and the rest use the request's minor, byte 5, plus one.
unsigned char goodMinor(const Bytes& request, const Call& c) {
    const unsigned char minor = request[5];
    if (c.method == Method::pass_through && c.pass.newer)
        return c.pass.dca ? VK_BPA_PASSTHROUGH_RESPONSE : FSP_PASSTHROUGH_RESPONSE;
    return static_cast<unsigned char>(c.method == Method::query ? c.minors[1] : minor + 1);
}

// The failure minor is taken to be one above the good one. For the queries in calls() that gives
// 31 after 29 and 30, and 49 after 47 and 48, their third minors. A query with other spacing would
// need minors[2] here.
unsigned char badMinor(const Bytes& request, const Call& c) {
    return static_cast<unsigned char>(goodMinor(request, c) + 1);
}

// A well-formed answer's payload: the list's bytes, or a status byte 7, the skipped byte and
// data, behind the newer form's inner header.
Bytes goodPayload(const Call& c) {
    if (c.method != Method::pass_through)
        return {0xaa, 0xbb, 0xcc};
    const Bytes status = {0x07, 0x00, 0xd1, 0xd2};
    // The newer form makes 28 bytes, 24 of filler and then the same four, so both forms should
    // yield status 7 and data d1 d2.
    return c.pass.newer ? cat(Bytes(24, 0x11), status) : status;
}

Bytes edited(const Call& c, const Bytes& request, const std::function<void(Header&)>& edit) {
    return hwstest::answer(request, goodMinor(request, c), goodPayload(c), edit);
}

// A well-formed answer with its header changed by `edit`.
std::function<Bytes(const Call&, const Bytes&)> withHeader(
    const std::function<void(Header&)>& edit) {
    // Captures edit by copy, since the parameter is gone when withHeader returns while the table
    // keeps the lambda.
    return [edit](const Call& c, const Bytes& r) { return edited(c, r, edit); };
}

// Every row is tried with every call, so its code must hold for lists, queries and both
// pass-through forms alike. 1202 is expected for an answer that breaks the rules, and the server's
// own code for a proper failure answer.
const std::vector<Answer>& answers() {
    static const std::vector<Answer> table = {
        {"well-formed", 0, withHeader(nullptr)},
        {"wrong mark", 1202, withHeader([](Header& h) { h.bop = 0xABABAB00u; })},
        {"another family's major", 1202,
         withHeader([](Header& h) { h.major = static_cast<unsigned char>(h.major + 1); })},
        {"HS_ERROR", 1202, withHeader([](Header& h) { h.major = HS_ERROR; })},
        {"wrong virtual port", 1202, withHeader([](Header& h) { h.vport += 1; })},
        {"wrong cage", 1202,
         withHeader([](Header& h) { h.cage = static_cast<unsigned char>(h.cage + 1); })},
        {"wrong correlator", 1202, withHeader([](Header& h) { h.corr[0] = 'X'; })},
        {"last correlator byte differs", 0, withHeader([](Header& h) { h.corr[15] = 0x5a; })},
        {"the request's own minor", 1202,
         [](const Call& c, const Bytes& r) {
             return edited(c, r, [&](Header& h) { h.minor = r[5]; });
         }},
        {"failure answer HS_BAD_VPORT", static_cast<int>(HS_BAD_VPORT),
         [](const Call& c, const Bytes& r) {
             return hwstest::failureAnswer(r, badMinor(r, c), HS_BAD_VPORT);
         }},
        {"failure answer HS_TOO_FEW_PARMS", static_cast<int>(HS_TOO_FEW_PARMS),
         [](const Call& c, const Bytes& r) {
             // This code has its top bit set and is reported as a negative int, hence the cast in
             // the expected value.
             return hwstest::failureAnswer(r, badMinor(r, c), HS_TOO_FEW_PARMS);
         }},
        {"failure answer with return code 0", 1202,
         [](const Call& c, const Bytes& r) {
             // Passing this 0 on would look like success, so it has to become 1202.
             return hwstest::failureAnswer(r, badMinor(r, c), 0);
         }},
        {"failure answer of 6 bytes", 1202,
         [](const Call& c, const Bytes& r) {
             return hwstest::answer(r, badMinor(r, c), Bytes(6, 1));
         }},
        {"closed after 10 bytes", 1205,
         [](const Call& c, const Bytes& r) {
             Bytes cut = edited(c, r, nullptr);
             // Goes with the close flag of this row: on a connection kept open, the client would
             // go on waiting for the rest instead of seeing it end.
             cut.resize(10);
             return cut;
         },
         true},
    };
    return table;
}

std::vector<Call> calls() {
    std::vector<Call> list{{"bpaList", Method::bpa_list},
                           {"vkBpaList", Method::vk_bpa_list},
                           {"fspList", Method::fsp_list},
                           {"query with 3 bytes", Method::query},
                           {"query without payload", Method::query}};
    // The entries are reached by index from here on, so a row inserted above must shift these
    // numbers too.
    list[1].manager = 0x102;
    // Uses the top bit, so a face that cut the number short would send different bytes.
    list[2].manager = 0xfffffffe;
    list[3].minors[0] = 29, list[3].minors[1] = 30, list[3].minors[2] = 31;
    list[3].body = {1, 2, 3};
    list[4].minors[0] = 47, list[4].minors[1] = 48, list[4].minors[2] = 49;
    for (const bool newer : {false, true}) {
        // One flag drives both data_expected and dca, which gives four pass-throughs in all and,
        // for the newer form, both response minors.
        for (const bool flag : {false, true}) {
            Call pass(newer ? "pass-through, newer form" : "pass-through, older form",
                      Method::pass_through);
            pass.body = {0x0a, 0x0b, 0x0c};
            pass.pass.port = 0x1234;
            pass.pass.cage = 3;
            pass.pass.newer = newer;
            pass.pass.data_expected = flag;
            pass.pass.dca = flag;
            list.push_back(pass);
        }
    }
    return list;
}

// Nine calls and fourteen answers make 126 pairs, each served once per face. Comparing the faces
// with each other and then one of them with the table ties both to the expected code.
TEST(BothFaces, SameBytesAndSameVerdictsForEveryMethodAndAnswer) {
    for (const Call& call : calls()) {
        for (const Answer& answer : answers()) {
            SCOPED_TRACE(std::string(call.what) + " flags " +
                         std::to_string(call.pass.data_expected) + ", answer: " + answer.what);
            const auto respond = [&](const Bytes& request) { return answer.make(call, request); };
            Bytes legacy_request, client_request;
            const Outcome legacy = serve(viaLegacy, call, respond, &legacy_request, answer.close);
            const Outcome client = serve(viaClient, call, respond, &client_request, answer.close);
            EXPECT_EQ(hexOf(client_request), hexOf(legacy_request));
            EXPECT_EQ(client, legacy);
            EXPECT_EQ(client.code, answer.code);
        }
    }
}

// An empty payload is a valid list of no bytes, but a pass-through needs at least its status byte,
// so there the answer is refused with 1202.
TEST(BothFaces, AnEmptyAnswerIsAnEmptyListAndATooShortPassThrough) {
    for (const Call& call : calls()) {
        SCOPED_TRACE(std::string(call.what) + " flags " + std::to_string(call.pass.data_expected));
        const auto respond = [&](const Bytes& request) {
            return hwstest::answer(request, goodMinor(request, call), {});
        };
        Bytes request;
        const Outcome legacy = serve(viaLegacy, call, respond, &request);
        const Outcome client = serve(viaClient, call, respond, &request);
        EXPECT_EQ(client, legacy);
        EXPECT_EQ(client.code, call.method == Method::pass_through ? 1202 : 0);
    }
}

// The newer form adds a 24-byte inner header: 65512 + 24 = 65536, one more than a 16-bit length
// can hold. Both faces must give 1204 and leave the server with nothing to read.
TEST(BothFaces, RequestsTooLongForTheLengthFieldAreRefusedBeforeWriting) {
    Call pass("newer pass-through of 65512 bytes", Method::pass_through);
    pass.body.assign(65512, 0x11);
    pass.pass.newer = true;
    for (const auto& face : {std::function<Outcome(const Call&)>(viaLegacy),
                             std::function<Outcome(const Call&)>(viaClient)}) {
        Bytes request;
        const Outcome out = serve(
            face, pass, [](const Bytes&) { return Bytes(); }, &request);
        EXPECT_EQ(out.code, 1204);
        // The server saw the connection end without a request, so the refusal came before a single
        // byte was sent.
        EXPECT_TRUE(request.empty());
    }
}

}  // namespace
