// The library against the simulator on 127.0.0.1:8877: every query method with the default
// inventory, the pass-through in both forms, the server's failure answers, and every fault
// kind with the result and trace record the library gives for it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "HwServrComm.h"
#include "sim_expect.h"
#include "sim_process.h"
#include "trace_capture.h"

namespace simtest {
namespace {

using hwstest::SimProcess;
using hwstest::TraceCapture;

// Runs HwServrComm against a simulator process and compares three things with the expected: the
// result code, the response buffer (through sim_expect.h) and the trace records of the call. In
// each test the simulator is constructed before the client that talks to it. Opcodes come in
// threes: a request minor, its response one higher and its failure two higher. The fault tests
// depend on order: a plain query goes first, then the trace capture begins, then the query that
// the fault hits. A null pointer becomes empty Bytes here, so a call without payload compares
// equal to an empty expectation.
Bytes bytesAt(const unsigned char* data, size_t size) {
    return data ? Bytes(data, data + size) : Bytes();
}

// The response buffer of the last call, as long as the instance says it is.
Bytes lastPayload(HwServrComm& client) {
    return bytesAt(client.getPayload(), client.getPayloadLength());
}

// Substring search in any order, so that the texts around the wanted part may vary. The fault
// tests check order with their own loop instead.
bool anyMessageHas(const std::vector<std::string>& messages, const std::string& text) {
    for (const std::string& message : messages) {
        if (message.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// For failure output: each message gets a line of its own under the case name, and no messages
// give an empty string.
std::string listed(const std::vector<std::string>& messages) {
    std::string text;
    for (const std::string& message : messages) text += "\n  " + message;
    return text;
}

TEST(SimLibrary, QueryMethodsAnswerWhatTheDefaultInventoryHolds) {
    // HwServrComm is given no address, so no --listen is passed and the simulator stays at its
    // default one. The wire tests ask for a free port instead.
    SimProcess sim({"--quiet"});
    HwServrComm client;
    // Starts at -1, so that a call which leaves rc untouched cannot pass for a success.
    int rc = -1;
    client.retriveBpaList(&rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(lastPayload(client), queryAnswer(QUERY_GLOBAL_BPAS_REQUEST));

    // Two managers in turn on one client: the second round fails if the first manager's list is
    // still in the buffer.
    for (const unsigned long manager : {1ul, 2ul}) {
        client.retriveBpaList_VK(&rc, manager);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(lastPayload(client), managerAnswer(QUERY_VK_BPAS_REQUEST, manager));
        client.retriveFspList(&rc, manager);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(lastPayload(client), managerAnswer(QUERY_FSPS_REQUEST, manager));
    }
    // A connection manager that the inventory does not know has an empty list.
    EXPECT_EQ(client.retriveFspList(&rc, 99), nullptr);
    // Null together with rc 0 is an empty list and not an error, so a caller has to look at rc to
    // tell the two apart.
    EXPECT_EQ(rc, 0);
    // The list of manager 2 was read just before, so a length that was not reset would show here.
    EXPECT_EQ(client.getPayloadLength(), 0u);

    // The general call takes the three minors from its caller; a null payload of length 0 sends
    // the header alone.
    client.retriveHSQuery(&rc, QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE,
                          nullptr, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(lastPayload(client), queryAnswer(QUERY_VERSION_REQUEST));
    // The same call with plain numbers: 47 asks, 48 would be the response and 49 the failure.
    client.retriveHSQuery(&rc, 47, 48, 49, nullptr, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(lastPayload(client), queryAnswer(47));
    EXPECT_EQ(sim.stop(), 0);
}

TEST(SimLibrary, PassThroughInBothForms) {
    const struct {
        const char* name;
        unsigned long vport;
        unsigned char cage;
        // Matters in the older form: {0x01} to 0x0101 brings 23 bytes of text with true and none
        // with false. "newer canned" passes false and still expects its text.
        bool data_expected;
        bool velkor;
        // In the newer form this decides which response and failure minors the caller accepts, so
        // it has to suit the port: true for 0x0201, false for 0x0202.
        bool dca_passthrough;
        Bytes command;
        // The status byte of the answer, which arrives in rc. It can be nonzero although the call
        // itself worked, as the 6 of "older canned status" shows.
        int status;
        Bytes data;
    } cases[] = {
        {"older canned",
         0x0101,
         3,
         true,
         false,
         false,
         {0x01},
         0,
         textBytes("frame=1 side=A power=on")},
        {"older canned status", 0x0101, 0, true, false, false, {0x02}, 6, {}},
        {"older echo", 0x0112, 9, true, false, true, {0x0A, 0x0B, 0x0C}, 0, {0x0A, 0x0B, 0x0C}},
        {"older without data", 0x0101, 3, false, false, false, {0x01}, 0, {}},
        {"newer canned",
         0x0201,
         7,
         false,
         true,
         true,
         {0x01},
         0,
         textBytes("frame=1 side=A power=on")},
        {"newer other pair",
         0x0202,
         0,
         true,
         true,
         false,
         {0x01},
         0,
         textBytes("frame=1 side=B power=on")},
        {"newer echo", 0x0211, 0, true, true, true, {0xFF, 0x00, 0x7F}, 0, {0xFF, 0x00, 0x7F}},
        {"newer empty", 0x0212, 0, true, true, false, {}, 0, {}},
    };
    // All cases share one client, so the two forms follow each other and each call starts from the
    // buffer of the one before.
    SimProcess sim({"--quiet"});
    HwServrComm client;
    for (const auto& c : cases) {
        // The table is const; the copy gives the call a command buffer that may be written to.
        Bytes command = c.command;
        int rc = -1;
        const unsigned char* data = client.retriveBpaPassThruCmd(
            &rc, c.vport, c.cage, c.data_expected, command.data(),
            static_cast<unsigned short>(command.size()), c.velkor, c.dca_passthrough);
        // Not null even where no data is expected, because the status byte and the byte after it
        // are still in the payload.
        ASSERT_NE(data, nullptr) << c.name << ": rc " << rc;
        EXPECT_EQ(rc, c.status) << c.name;
        // The returned pointer lies past the status byte and one skipped byte, and in the newer
        // form also past the 24-byte inner header: 24 + 2 = 26. For "newer canned" the whole
        // payload is 26 + 23 = 49 bytes.
        const size_t skipped = c.velkor ? 26 : 2;
        // Has to hold before the next line reads c.data.size() bytes at the returned pointer,
        // hence ASSERT.
        ASSERT_EQ(client.getPayloadLength(), skipped + c.data.size()) << c.name;
        EXPECT_EQ(bytesAt(data, c.data.size()), c.data) << c.name;
    }
}

TEST(SimLibrary, FailureAnswersOfTheServerReachTheCaller) {
    SimProcess sim({"--quiet"});
    HwServrComm client;
    unsigned char command[] = {0x01};
    const struct {
        const char* name;
        // Lets different methods go through the same checks. The lambdas hold client and command
        // by reference, so both are declared before the table.
        std::function<unsigned char*(int*)> call;
        int rc;
        std::string record;
    } cases[] = {
        {"query no triple names",
         [&](int* rc) {
             // The minors passed as response and failure follow from the request's, so the
             // server's failure answer is one the library accepts and its code 1002 reaches rc.
             // The casts keep the sums within a byte.
             const unsigned char minor = simtest::pastTheQueries();
             return client.retriveHSQuery(rc, minor, static_cast<unsigned char>(minor + 1),
                                          static_cast<unsigned char>(minor + 2), nullptr, 0);
         },
         static_cast<int>(HS_INVALID_MINOR_OPCODE), "hwrc=1002"},
        {"list without connection manager",
         [&](int* rc) {
             // The list queries need a manager number as payload. Sending none gets the server's
             // failure, which the library passes on as rc.
             return client.retriveHSQuery(rc, QUERY_FSPS_REQUEST, QUERY_FSPS_RESPONSE,
                                          QUERY_FSPS_FAILURE, nullptr, 0);
         },
         static_cast<int>(HS_INVALID_PAYLOAD), "hwrc=1010"},
        {"older form, unknown port",
         [&](int* rc) {
             return client.retriveBpaPassThruCmd(rc, 0x7777, 0, true, command, 1, false, false);
         },
         static_cast<int>(HS_BAD_VPORT), "hwrc=1003"},
        {"newer form, unknown port",
         [&](int* rc) {
             return client.retriveBpaPassThruCmd(rc, 0x7777, 0, true, command, 1, true, false);
         },
         static_cast<int>(HS_BAD_VPORT), "hwrc=1003"},
        // An unknown port's failure comes in the pair expected without DCA, which this caller
        // does not expect.
        {"newer form, unknown port, other pair",
         [&](int* rc) {
             // The result is the library's own 1202 and not the server's 1003: the minor is
             // rejected before the return code in the payload counts.
             return client.retriveBpaPassThruCmd(rc, 0x7777, 0, true, command, 1, true, true);
         },
         1202, "minor=0x62, expected=0x74 or 0x75"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that a record left by an earlier case cannot satisfy
        // this one.
        TraceCapture trace;
        int rc = -1;
        EXPECT_EQ(c.call(&rc), nullptr) << c.name;
        EXPECT_EQ(rc, c.rc) << c.name;
        const auto messages = trace.messages();
        EXPECT_TRUE(anyMessageHas(messages, c.record)) << c.name << listed(messages);
    }
}

// One row of the fault table: the rules given to the simulator and what the library must make of
// them. A row with no records demands that the trace stays empty.
struct FaultCase {
    const char* name;
    std::vector<std::string> faults;
    int rc;
    std::vector<std::string> records;  // texts that the trace records show, in this order
    // A lower bound alone, so a slow machine does not fail the test. The default 0 holds for any
    // duration.
    double at_least_seconds = 0;
};

// Found by GoogleTest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

class SimLibraryFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimLibraryFaults, GiveTheLibrarysResultAndRecord) {
    const FaultCase& c = GetParam();
    std::vector<std::string> args{"--quiet"};
    // Each rule becomes two arguments, for example "--fault" and "split,piece=7,gap_ms=5,nth=2".
    for (const std::string& fault : c.faults) args.insert(args.end(), {"--fault", fault});
    SimProcess sim(args);
    HwServrComm client;
    int rc = -1;
    // A stale answer needs a request before it; the others are matched by their first.
    client.retriveHSQuery(&rc, QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE,
                          nullptr, 0);
    // If this query failed, the list query below might not be the connection's second request and
    // nth=2 would miss it, so the test stops here.
    ASSERT_EQ(rc, 0);

    // The request large enough that the stalled simulator holds its writer back.
    Bytes payload(65535, 0x33);
    // Begins after the first query, so the messages belong to the faulted call alone.
    TraceCapture trace;
    const auto start = std::chrono::steady_clock::now();
    // 65535 is the most that the two-byte length field can announce. The list query answers the
    // same with this payload as without one.
    client.retriveHSQuery(&rc, QUERY_GLOBAL_BPAS_REQUEST, QUERY_GLOBAL_BPAS_RESPONSE,
                          QUERY_GLOBAL_BPAS_FAILURE, payload.data(), 65535);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, c.rc);
    // The buffer is compared only after a success: delayed, split or stalled answers must still
    // arrive complete.
    if (rc == 0) {
        EXPECT_EQ(lastPayload(client), queryAnswer(QUERY_GLOBAL_BPAS_REQUEST));
    }
    // For "Split", 0.1 s takes 20 gaps of 5 ms, so the answer has to be longer than 20 * 7 = 140
    // bytes.
    EXPECT_GE(took.count(), c.at_least_seconds);

    const auto messages = trace.messages();
    // Index of the record still looked for. A message moves it on by one at most, so two expected
    // records must be in two messages, in the table's order; other messages between them are
    // passed over.
    size_t next = 0;
    for (const std::string& message : messages) {
        if (next < c.records.size() && message.find(c.records[next]) != std::string::npos)
            ++next;
    }
    // The streamed text is evaluated only when the check fails, which means that a record is
    // missing. So an empty list is not indexed, and std::min keeps the index at the last record at
    // most.
    EXPECT_EQ(next, c.records.size())
        << "missing \"" << c.records[std::min(next, c.records.size() - 1)] << "\" in"
        << listed(messages);
    if (c.records.empty()) {
        EXPECT_TRUE(messages.empty()) << listed(messages);
    }
    EXPECT_EQ(sim.stop(), 0);
}

// Each rule applies to the second request of the connection, the list query above.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SimLibraryFaults,
    ::testing::Values(
        FaultCase{"DelayHeader", {"delay_header,ms=300,nth=2"}, 0, {}, 0.3},
        FaultCase{"DelayPayload", {"delay_payload,ms=300,nth=2"}, 0, {}, 0.3},
        FaultCase{"Split", {"split,piece=7,gap_ms=5,nth=2"}, 0, {}, 0.1},
        FaultCase{"CloseInHeader",
                  {"close_after,bytes=10,nth=2"},
                  1205,
                  {"HwServrComm::hwserverRead: failed read()", "failed in hwserverRead(hdr)"}},
        FaultCase{"CloseInPayload",
                  {"close_after,bytes=40,nth=2"},
                  1205,
                  {"HwServrComm::hwserverRead: failed read()", "failed in hwserverRead(payload)"}},
        FaultCase{"WrongMark", {"wrong,field=mark,nth=2"}, 1202, {"no BOP received"}},
        FaultCase{"WrongMajor",
                  {"wrong,field=major,nth=2"},
                  1202,
                  {"received a not expected major major=0x11"}},
        FaultCase{"WrongVport",
                  {"wrong,field=vport,value=5,nth=2"},
                  1202,
                  {"not expected hws virtual port received. port=0x5,"}},
        FaultCase{"WrongCage",
                  {"wrong,field=cage,nth=2"},
                  1202,
                  {"not expected cage received. cage=0x1,"}},
        FaultCase{"WrongCorrelator",
                  {"wrong,field=correlator,nth=2"},
                  1202,
                  {"not expected correlator received. correlator=IwSComm:1:,"}},
        FaultCase{"WrongMinor",
                  {"wrong,field=minor,nth=2"},
                  1202,
                  {"not expected minor opcode received. minor=0x1a, expected=0x1b or 0x1c"}},
        FaultCase{"HsError",
                  {"hs_error,payload=0102030405060708,nth=2"},
                  1202,
                  {"got HS_ERRROR 0xB0. payload-len=8 (=0)"}},
        FaultCase{"FailureCode",
                  {"failure,rc=HS_MSG_TIME_OUT,nth=2"},
                  static_cast<int>(HS_MSG_TIME_OUT),
                  {"bad return code from hwserver, hwrc=1004"}},
        FaultCase{"FailureLength",
                  {"failure,rc=1005,length=6,nth=2"},
                  1202,
                  {"(4 bytes of return-code). len=6"}},
        FaultCase{"Stale",
                  {"stale,nth=2"},
                  1202,
                  {"not expected correlator received. correlator=HwSComm:0:,"}},
        FaultCase{"Stall", {"stall,ms=1000,nth=2"}, 0, {}, 1.0}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
}  // namespace simtest
