// The simulator's protocol as a client sees it on the wire: answers in order, the failure
// answers of a real hardware server, connections that end badly, fault rules matched.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <random>
#include <thread>

#include "hwsclient_version.h"
#include "sim_expect.h"
#include "sim_process.h"
#include "wire_client.h"

namespace simtest {
namespace {

using hwstest::SimProcess;
using hwstest::TempDir;

// Port 0 lets the system pick a free port, which the tests then ask for through `sim.port()`, so
// simulators running at the same time don't collide over a fixed number.
const std::vector<std::string> ON_FREE_PORT{"--listen", "127.0.0.1:0", "--quiet"};

// Puts the listening arguments in front of the caller's own. `extra` is taken by value, so the
// insertion changes neither the caller's list nor `ON_FREE_PORT`.
std::vector<std::string> withArgs(std::vector<std::string> extra) {
    extra.insert(extra.begin(), ON_FREE_PORT.begin(), ON_FREE_PORT.end());
    return extra;
}

// Lays the number out as four bytes, lowest first, whatever the byte order of the host: 16 becomes
// 10 00 00 00. The casts keep just the low eight bits of each shifted value.
Bytes managerPayload(uint32_t manager) {
    return {static_cast<unsigned char>(manager), static_cast<unsigned char>(manager >> 8),
            static_cast<unsigned char>(manager >> 16), static_cast<unsigned char>(manager >> 24)};
}

// Builds the expected data of a pass-through: the status byte, a zero byte, then the text. In the
// newer form this whole block follows the inner header.
Bytes textAnswer(const std::string& text, unsigned char status = 0) {
    return concat({status, 0}, textBytes(text));
}

// Sends six requests in one go before reading anything, so the simulator has to find the message
// boundaries itself. The last argument runs from 0 to 5 and the ports and payloads vary, which
// lets each answer be held against its own request.
TEST(SimProtocol, AnswersPipelinedRequestsInOrderCarryingBackTheirFields) {
    SimProcess sim(ON_FREE_PORT);
    WireClient client(sim.port());
    // Port 0x0102 returns the command it was sent, so the expected answer below is two zero bytes
    // and then these three.
    const Bytes echo_command{0x0A, 0x0B, 0x0C};
    const Bytes requests[] = {
        request(HS_QUERY, QUERY_GLOBAL_BPAS_REQUEST, 0, {}, 0, 0),
        request(HS_BPA_PASS_THROUGH, BPA_DATA_REQUEST, 0x0101, {0x01}, 3, 1),
        request(HS_BPA_PASS_THROUGH, BPA_DATA_REQUEST, 0x0102, echo_command, 7, 2),
        request(HS_FSP_MAJOR, VK_BPA_PASSTHROUGH_REQUEST, 0x0202, concat(innerHeader(1), {0x01}), 0,
                3),
        request(HS_QUERY, QUERY_VK_BPAS_REQUEST, 0, managerPayload(2), 0, 4),
        request(HS_QUERY, QUERY_VERSION_REQUEST, 0, {}, 0, 5)};
    Bytes all;
    for (const Bytes& one : requests) all = concat(all, one);
    client.send(all);

    Bytes answer = client.readAnswer();
    EXPECT_TRUE(answers(answer, requests[0], QUERY_GLOBAL_BPAS_RESPONSE));
    EXPECT_EQ(payloadOf(answer), queryAnswer(QUERY_GLOBAL_BPAS_REQUEST));

    answer = client.readAnswer();
    EXPECT_TRUE(answers(answer, requests[1], BPA_DATA_RESPONSE));
    EXPECT_EQ(payloadOf(answer), textAnswer("frame=1 side=A power=on"));

    answer = client.readAnswer();
    EXPECT_TRUE(answers(answer, requests[2], BPA_DATA_RESPONSE));
    EXPECT_EQ(payloadOf(answer), concat({0, 0}, echo_command));

    // The newer form's answer: the inner header announcing the answer's length, then the
    // status byte, the skipped byte and the data.
    answer = client.readAnswer();
    // The request carries the VK_BPA request code, yet port 0x0202 answers with the FSP response
    // code. The port decides the pair here, so the expected minor can't be worked out from the
    // request's minor as it can for the queries.
    EXPECT_TRUE(answers(answer, requests[3], FSP_PASSTHROUGH_RESPONSE));
    const Bytes data = textAnswer("frame=1 side=B power=on");
    // The announced length covers the status and skipped bytes as well as the text: 2 + 23 = 25
    // here.
    Bytes inner = innerHeader(data.size());
    EXPECT_EQ(payloadOf(answer), concat(inner, data));

    answer = client.readAnswer();
    EXPECT_TRUE(answers(answer, requests[4], QUERY_VK_BPAS_RESPONSE));
    EXPECT_EQ(payloadOf(answer), managerAnswer(QUERY_VK_BPAS_REQUEST, 2));

    answer = client.readAnswer();
    EXPECT_TRUE(answers(answer, requests[5], QUERY_VERSION_RESPONSE));
    // The version query answers the simulator's own version.
    EXPECT_EQ(payloadOf(answer), textBytes("hws-sim " + std::to_string(HWSCLIENT_VERSION_MAJOR) +
                                           "." + std::to_string(HWSCLIENT_VERSION_MINOR) + "." +
                                           std::to_string(HWSCLIENT_VERSION_PATCH)));
}

// One request that must be refused, with the minor code and the return code of the expected
// answer. `name` also becomes the last part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct FailureCase {
    const char* name;
    Bytes request;
    unsigned char failure_minor;
    uint32_t rc;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `FailureCase`. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class SimFailureAnswers : public ::testing::TestWithParam<FailureCase> {};

// Each case gets a fresh simulator. The refused request is followed by a version query on the same
// connection, which can only be answered if the simulator consumed exactly the bytes of the
// refused message and left the connection open.
TEST_P(SimFailureAnswers, FailTheRequestAndKeepTheConnection) {
    SimProcess sim(ON_FREE_PORT);
    WireClient client(sim.port());
    const FailureCase& c = GetParam();
    client.send(c.request);
    const Bytes answer = client.readAnswer();
    ASSERT_TRUE(answers(answer, c.request, c.failure_minor));
    // A failure answer is the 30-byte header plus a four-byte return code, lowest byte first. This
    // has to be an ASSERT, because the next line reads bytes 30 to 33 and would run past the end
    // of a shorter answer.
    ASSERT_EQ(answer.size(), 34u);
    EXPECT_EQ(getLe32(answer.data() + 30), c.rc);

    const Bytes version = request(HS_QUERY, QUERY_VERSION_REQUEST, 0, {}, 0, 1);
    client.send(version);
    EXPECT_TRUE(answers(client.readAnswer(), version, QUERY_VERSION_RESPONSE));
}

// Builds a newer-form pass-through. The payload is sent as given, so the caller supplies the inner
// header, and can supply a damaged or shortened one.
Bytes newer(uint32_t vport, const Bytes& payload) {
    return request(HS_FSP_MAJOR, VK_BPA_PASSTHROUGH_REQUEST, vport, payload);
}

// Works on its own copy, so the bytes passed in stay as they were. `at` must be below the size,
// since the index isn't checked.
Bytes withByte(Bytes bytes, size_t at, unsigned char value) {
    bytes[at] = value;
    return bytes;
}

// Outside the newer form's own request, the failure minor is the request's minor plus two, kept to
// one byte: 1 gives 3, and 0xFF gives 0x101, cut to 0x01. For the newer request the port picks the
// pair: 0x0201 fails with the VK_BPA code, while 0x0202, an unknown port and an older assembly
// fail with the FSP code.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimFailureAnswers,
    ::testing::Values(
        FailureCase{"UnknownMajor", request(HS_REGISTER, 1), 3, HS_INVALID_MAJOR_OPCODE},
        FailureCase{"ErrorMajorAsRequest", request(HS_ERROR, 0x10), 0x12, HS_INVALID_MAJOR_OPCODE},
        FailureCase{"QueryMinorNoTripleNames", request(HS_QUERY, simtest::pastTheQueries()),
                    static_cast<unsigned char>(simtest::pastTheQueries() + 2),
                    HS_INVALID_MINOR_OPCODE},
        FailureCase{"ResponseMinorAsRequest", request(HS_QUERY, QUERY_GLOBAL_BPAS_RESPONSE), 29,
                    HS_INVALID_MINOR_OPCODE},
        FailureCase{"FailureMinorWrapsAround", request(HS_QUERY, 0xFF), 0x01,
                    HS_INVALID_MINOR_OPCODE},
        FailureCase{"QueryToUnknownVport", request(HS_QUERY, QUERY_VERSION_REQUEST, 0x7777),
                    QUERY_VERSION_FAILURE, HS_BAD_VPORT},
        FailureCase{"ListWithoutConnectionManager", request(HS_QUERY, QUERY_FSPS_REQUEST),
                    QUERY_FSPS_FAILURE, HS_INVALID_PAYLOAD},
        FailureCase{"ListWithShortConnectionManager",
                    request(HS_QUERY, QUERY_VK_BPAS_REQUEST, 0, {1, 0, 0}), QUERY_VK_BPAS_FAILURE,
                    HS_INVALID_PAYLOAD},
        FailureCase{"OlderFormToUnknownVport",
                    request(HS_BPA_PASS_THROUGH, BPA_DATA_REQUEST, 0x7777, {1}), BPA_DATA_FAILURE,
                    HS_BAD_VPORT},
        FailureCase{"OlderFormToNewerAssembly",
                    request(HS_BPA_PASS_THROUGH, BPA_NO_DATA_REQUEST, 0x0201, {1}),
                    BPA_NO_DATA_FAILURE, HS_BAD_VPORT},
        FailureCase{"OlderFormUnknownMinor",
                    request(HS_BPA_PASS_THROUGH, BPA_DATA_RESPONSE, 0x0101), BPA_DATA_RESPONSE + 2,
                    HS_INVALID_MINOR_OPCODE},
        // By default the failure of the pair that a client expects without DCA.
        FailureCase{"NewerFormToUnknownVport", newer(0x7777, innerHeader(0)),
                    FSP_PASSTHROUGH_FAILURE, HS_BAD_VPORT},
        FailureCase{"NewerFormToOlderAssembly", newer(0x0101, innerHeader(0)),
                    FSP_PASSTHROUGH_FAILURE, HS_BAD_VPORT},
        FailureCase{"NewerFormUnknownMinor",
                    request(HS_FSP_MAJOR, FSP_PASSTHROUGH_RESPONSE, 0x0201, innerHeader(0)),
                    FSP_PASSTHROUGH_RESPONSE + 2, HS_INVALID_MINOR_OPCODE},
        FailureCase{"InnerHeaderLengthWrong", newer(0x0202, withByte(innerHeader(0), 7, 0x19)),
                    FSP_PASSTHROUGH_FAILURE, HS_INVALID_PAYLOAD},
        FailureCase{"InnerHeaderEyecatcherWrong", newer(0x0201, withByte(innerHeader(0), 3, 0x01)),
                    VK_BPA_PASSTHROUGH_FAILURE, HS_INVALID_PAYLOAD},
        FailureCase{"InnerHeaderCutShort", newer(0x0201, Bytes(10, 0)), VK_BPA_PASSTHROUGH_FAILURE,
                    HS_INVALID_PAYLOAD}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Sends the same request as the `NewerFormToUnknownVport` case, which gets the FSP code by
// default. The setting changes just the minor; the return code stays `HS_BAD_VPORT`.
TEST(SimProtocol, UnknownVportFailureMinorComesFromTheConfig) {
    TempDir dir;
    // The comment inside the JSON is part of the file the simulator loads, so this test also
    // depends on the config reader accepting `//` comments.
    SimProcess sim(withArgs({"--config", dir.write("sim.json", R"({
        // Newer-form pass-throughs to unknown ports fail with the other pair's code.
        "unknown_vport_failure": "VK_BPA_PASSTHROUGH_FAILURE"})")}));
    WireClient client(sim.port());
    const Bytes sent = newer(0x7777, innerHeader(0));
    client.send(sent);
    const Bytes answer = client.readAnswer();
    ASSERT_TRUE(answers(answer, sent, VK_BPA_PASSTHROUGH_FAILURE));
    EXPECT_EQ(getLe32(answer.data() + 30), HS_BAD_VPORT);
}

// Covers a bare hex string, and objects with hex, text, a list of lines or a file. Keys may be
// query names or minor numbers, and connection managers may be written in hex or decimal, so
// "0x10" has to serve manager 16.
TEST(SimProtocol, ServesTheBytesOfEveryFormOfConfigValue) {
    TempDir dir;
    // The explicit length is needed because the first byte is zero: built from the literal alone,
    // the string would end there and the file would be empty.
    dir.write("fsps.bin", std::string("\x00\x01\xFF", 3));
    SimProcess sim(withArgs({"--config", dir.write("sim.json", R"({
        "queries": {
            "VERSION": "01 02 0a ff",
            "GLOBAL_BPAS": {"hex": "DEADbeef"},
            "VK_BPAS": {"0x10": {"text": "ten"}, "11": {"text": ["a", "b"]}},
            "FSPS": {"1": {"file": "fsps.bin"}},
            "47": {"text": ""}
        }})")}));
    WireClient client(sim.port());
    // Each element of a text list ends in a newline, so "a", "b" gives four bytes, while a single
    // text gets none. Manager 12 isn't in the config and is expected to give an empty payload, not
    // a failure.
    const struct {
        Bytes request;
        Bytes payload;
    } cases[] = {
        {request(HS_QUERY, QUERY_VERSION_REQUEST), {0x01, 0x02, 0x0A, 0xFF}},
        {request(HS_QUERY, QUERY_GLOBAL_BPAS_REQUEST), {0xDE, 0xAD, 0xBE, 0xEF}},
        {request(HS_QUERY, QUERY_VK_BPAS_REQUEST, 0, managerPayload(16)), textBytes("ten")},
        {request(HS_QUERY, QUERY_VK_BPAS_REQUEST, 0, managerPayload(11)), textBytes("a\nb\n")},
        {request(HS_QUERY, QUERY_VK_BPAS_REQUEST, 0, managerPayload(12)), {}},
        {request(HS_QUERY, QUERY_FSPS_REQUEST, 0, managerPayload(1)), {0x00, 0x01, 0xFF}},
        {request(HS_QUERY, 47), {}},
        // A query the inventory has nothing for is an empty list.
        {request(HS_QUERY, QUERY_IB_SWITCHES_REQUEST), {}},
    };
    for (const auto& c : cases) {
        client.send(c.request);
        const Bytes answer = client.readAnswer();
        EXPECT_TRUE(answers(answer, c.request, static_cast<unsigned char>(c.request[5] + 1)));
        // The unary plus turns the byte into an int, so the message shows the minor as a number
        // instead of a character.
        EXPECT_EQ(payloadOf(answer), c.payload) << "minor " << +c.request[5];
    }
}

// Both clients are connected before the bad message goes out, so the good one shows that an
// already open connection survives, not merely that new ones are accepted.
TEST(SimProtocol, BadMarkEndsOnlyThatConnection) {
    SimProcess sim(ON_FREE_PORT);
    WireClient bad(sim.port());
    WireClient good(sim.port());
    Bytes broken = request(HS_QUERY, QUERY_VERSION_REQUEST);
    // The mark takes up the first four bytes of the header; this spoils its last byte and leaves
    // the rest of the request valid.
    broken[3] = 0x00;
    bad.send(broken);
    EXPECT_TRUE(bad.closedByPeer());

    const Bytes version = request(HS_QUERY, QUERY_VERSION_REQUEST);
    good.send(version);
    EXPECT_TRUE(answers(good.readAnswer(), version, QUERY_VERSION_RESPONSE));
    EXPECT_EQ(sim.stop(), 0);
}

// After each kind of broken message a client opened at the start makes a version query, so damage
// shows up right after the send that caused it.
TEST(SimProtocol, BrokenClientsAffectOnlyTheirOwnConnection) {
    SimProcess sim(ON_FREE_PORT);
    WireClient bystander(sim.port());
    std::mt19937 random(7);
    Bytes garbage(1000);
    // The remainder keeps the bytes within 0x00 to 0xAA, and the fixed seed makes them the same on
    // every run.
    for (unsigned char& byte : garbage) byte = static_cast<unsigned char>(random() % 0xAB);
    Bytes announcing_max = request(HS_QUERY, QUERY_VERSION_REQUEST);
    // Bytes 6 and 7 hold the payload length, so this header announces 65535 bytes although the
    // request was built with none.
    announcing_max[6] = announcing_max[7] = 0xFF;
    // The whole message is 30 + 100 = 130 bytes. The send below stops at 80, which is the full
    // header and half of the payload.
    const Bytes half_payload =
        request(HS_BPA_PASS_THROUGH, BPA_DATA_REQUEST, 0x0101, Bytes(100, 1));
    const Bytes sends[] = {
        garbage,
        Bytes(announcing_max.begin(), announcing_max.begin() + 12),  // part of a header
        announcing_max,                                              // 65535 announced, none sent
        concat(announcing_max, Bytes(1000, 7)),                      // some of them sent
        Bytes(half_payload.begin(), half_payload.begin() + 80),
        {},  // connected and gone
    };
    int round = 0;
    for (const Bytes& bytes : sends) {
        {
            // The inner scope ends this connection before the bystander asks, so the simulator
            // meets the end of the stream in the middle of a message.
            WireClient broken(sim.port());
            broken.send(bytes);
        }
        // `round` is raised here, after its old value went into the request, so the failure text
        // counts from 1 while the requests count from 0.
        const Bytes version = request(HS_QUERY, QUERY_VERSION_REQUEST, 0, {}, 0, round++);
        bystander.send(version);
        EXPECT_TRUE(answers(bystander.readAnswer(), version, QUERY_VERSION_RESPONSE))
            << "after send " << round;
    }
    EXPECT_EQ(sim.stop(), 0);
}

TEST(SimProtocol, RandomRequestsAreAnsweredOrEndTheirConnection) {
    // Requests of random codes, ports, cages and payloads, some cut short or with a broken
    // mark: every whole request is answered with its fields carried back, and what is not
    // whole ends its own connection only.
    SimProcess sim(ON_FREE_PORT);
    WireClient bystander(sim.port());
    std::mt19937 random(20261222);
    const unsigned char majors[] = {
        HS_QUERY, HS_BPA_PASS_THROUGH, HS_FSP_MAJOR, HS_REGISTER, HS_ERROR, 0x00, 0xFF};
    const uint32_t vports[] = {0, 0x0101, 0x0201, 0x0202, 0x7777, 0xFFFFFFFF};
    for (int connection = 0; connection < 40; ++connection) {
        WireClient client(sim.port());
        for (int n = 0; n < 50; ++n) {
            const unsigned char major = majors[random() % sizeof majors];
            // About a quarter of the payloads are up to 1999 bytes long and the others up to 39,
            // so both short and longer messages turn up often.
            Bytes payload(random() % 4 == 0 ? random() % 2000 : random() % 40);
            for (unsigned char& byte : payload) byte = static_cast<unsigned char>(random());
            // Random bytes would hardly ever form a valid inner header, so about half of the
            // newer-form requests get a proper one to bring them past that check.
            if (major == HS_FSP_MAJOR && random() % 2) {
                const Bytes inner = innerHeader(payload.size());
                payload = concat(inner, payload);
            }
            Bytes sent = request(major, static_cast<unsigned char>(random()),
                                 vports[random() % (sizeof vports / sizeof vports[0])], payload,
                                 static_cast<unsigned char>(random()), n);
            // Roughly one request in 40 is spoiled in each of the two ways, and either ends the
            // connection's loop. Many connections therefore stop before their 50 requests.
            const int ending = static_cast<int>(random() % 40);
            // Flipping a bit is certain to change the mark, whereas a random replacement byte
            // could happen to equal the old one.
            if (ending == 0)
                sent[random() % 4] ^= 0x10;  // broken mark
            // The new size is at most one less than the old, so at least one byte is missing; it
            // can also be zero, which sends nothing.
            if (ending == 1)
                sent.resize(random() % sent.size());  // cut short
            client.send(sent);
            if (ending <= 1)
                break;
            const Bytes answer = client.readAnswer();
            // The size check comes first because the next line reads `answer[5]`, which an empty
            // answer doesn't have.
            ASSERT_GE(answer.size(), 30u) << "connection " << connection << ", request " << n;
            // The answer's own minor is passed as the expected one, since a random request may
            // rightly succeed or fail. Only the other fields are really compared.
            ASSERT_TRUE(answers(answer, sent, answer[5]))
                << "connection " << connection << ", request " << n;
        }
    }
    const Bytes version = request(HS_QUERY, QUERY_VERSION_REQUEST);
    bystander.send(version);
    EXPECT_TRUE(answers(bystander.readAnswer(), version, QUERY_VERSION_RESPONSE));
    EXPECT_EQ(sim.stop(), 0);
}

// Reads the process's resident memory from Linux's /proc. For a line such as "VmRSS:    5432 kB",
// `substr(6)` drops the label, and `stol` skips the blanks and stops at the unit, giving 5432.
// Returns -1 if the file or the line isn't there.
long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

TEST(SimProtocol, ClientThatSendsWithoutReadingHoldsOneMessageAtMost) {
    // Maximal pass-throughs whose maximal echoes this client never reads: once its receive
    // buffer is full the simulator stops reading it, and what more it sends stays in the
    // kernel's buffers instead of the simulator's memory.
    SimProcess sim(ON_FREE_PORT);
    {
        // One complete exchange before the first measurement, so memory the simulator takes for
        // its first connection isn't counted as growth caused by the flood.
        WireClient warm_up(sim.port());
        const Bytes version = request(HS_QUERY, QUERY_VERSION_REQUEST);
        warm_up.send(version);
        ASSERT_FALSE(warm_up.readAnswer().empty());
    }
    const long before = residentKilobytes(sim.pid());
    WireClient flood(sim.port());
    // The echo puts two bytes in front of the command, so 65533 is the longest command whose
    // answer still fits the 16-bit length: 65533 + 2 = 65535.
    const Bytes big = request(HS_BPA_PASS_THROUGH, BPA_DATA_REQUEST, 0x0102, Bytes(65533, 0x5A));
    size_t sent = 0;
    const size_t most = 512u << 20;
    auto last_progress = std::chrono::steady_clock::now();
    // Ends after two seconds in which the kernel accepted nothing, which is the expected way out,
    // or at 512 MiB, which means the simulator never stopped reading.
    while (sent < most &&
           std::chrono::steady_clock::now() - last_progress < std::chrono::seconds(2)) {
        // A send may take only part of a message, so the remainder finds the place to go on from.
        // With messages of 65563 bytes and 70000 sent, it continues at byte 4437 of the second
        // one. `MSG_DONTWAIT` makes a full buffer return at once, so the loop can notice the
        // standstill.
        const ssize_t n = ::send(flood.fd(), big.data() + sent % big.size(),
                                 big.size() - sent % big.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            last_progress = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const long after = residentKilobytes(sim.pid());
    EXPECT_LT(sent, most) << "the simulator kept reading";
    // The limit is 32 MiB of growth, far below the 512 MiB offered, which leaves room for buffers
    // and allocator overhead but not for queued-up messages.
    EXPECT_LT(after - before, 32 * 1024) << "resident kB before " << before << ", after " << after;
    EXPECT_EQ(sim.stop(), 0);
}

// The first request is held for 1500 ms while the client keeps writing. The test then checks that
// the writer was held back and that no request was lost once the stall is over.
TEST(SimProtocol, StallHoldsTheWriterBack) {
    SimProcess sim(withArgs({"--fault", "stall,ms=1500,nth=1"}));
    WireClient client(sim.port());
    const Bytes one = request(HS_QUERY, QUERY_VERSION_REQUEST, 0, Bytes(65535, 0x11));
    const int count = 512;  // 33 MB, more than the kernel's buffers hold between the two
    Bytes all;
    all.reserve(one.size() * count);
    for (int i = 0; i < count; ++i) all.insert(all.end(), one.begin(), one.end());

    size_t sent = 0;
    // The 500 ms of writing must end well within the 1500 ms stall; otherwise the simulator would
    // be reading again and could take everything.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t n =
            ::send(client.fd(), all.data() + sent, all.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += static_cast<size_t>(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LT(sent, all.size()) << "the stalled simulator took everything";

    // Goes on from the exact byte reached, which may lie inside a message. Repeating or skipping a
    // single byte would shift every mark after it.
    client.send(Bytes(all.begin() + static_cast<long>(sent), all.end()));
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(answers(client.readAnswer(), one, QUERY_VERSION_RESPONSE)) << "answer " << i;
    }
}

// The sequence is arranged so that no request matches two rules. `nth` counts all requests of the
// connection, not just those meeting the rule's other conditions: the seventh request is only the
// fourth HS_QUERY, and still the rule for 7-8 applies to it.
TEST(SimProtocol, FaultRulesApplyToTheRequestsTheyMatch) {
    SimProcess sim(withArgs(
        {"--fault", "failure,rc=1111,minor=QUERY_VERSION_REQUEST", "--fault",
         "failure,rc=2222,vport=0x0101", "--fault", "failure,rc=3333,major=HS_FSP_MAJOR", "--fault",
         "failure,rc=4444,nth=3", "--fault", "failure,rc=5555,nth=7-8,major=HS_QUERY"}));
    const Bytes bpas = request(HS_QUERY, QUERY_GLOBAL_BPAS_REQUEST);
    const struct {
        Bytes request;
        uint32_t rc;  // 0: the normal answer
    } sequence[] = {
        {bpas, 0},
        {request(HS_QUERY, QUERY_VERSION_REQUEST), 1111},
        {bpas, 4444},
        {request(HS_BPA_PASS_THROUGH, BPA_DATA_REQUEST, 0x0101, {1}), 2222},
        {newer(0x0201, innerHeader(0)), 3333},
        {request(HS_BPA_PASS_THROUGH, BPA_DATA_REQUEST, 0x0102, {1}), 0},
        {bpas, 5555},
        {bpas, 5555},
        {bpas, 0},
    };
    WireClient client(sim.port());
    int n = 0;
    for (const auto& step : sequence) {
        ++n;
        client.send(step.request);
        const Bytes answer = client.readAnswer();
        ASSERT_GE(answer.size(), 30u) << "request " << n;
        if (step.rc == 0) {
            // A normal answer's minor is the request's plus one. The only newer-form step expects
            // a failure, so the port-dependent pair doesn't matter here.
            EXPECT_EQ(answer[5], step.request[5] + 1) << "request " << n;
        } else {
            ASSERT_EQ(answer.size(), 34u) << "request " << n;
            EXPECT_EQ(getLe32(answer.data() + 30), step.rc) << "request " << n;
        }
    }
    // Requests are counted per connection.
    WireClient other(sim.port());
    // The first connection has already made nine requests. With a shared count these would be
    // numbers 10 to 12 and match no rule, so the 4444 on the third shows that counting starts
    // anew.
    for (int i = 1; i <= 3; ++i) {
        other.send(bpas);
        const Bytes answer = other.readAnswer();
        // A size of 34 marks a failure answer; other sizes count as 0, so the code is read only
        // where its four bytes exist.
        EXPECT_EQ(answer.size() == 34 ? getLe32(answer.data() + 30) : 0, i == 3 ? 4444u : 0u);
    }
}

}  // namespace
}  // namespace simtest
