// The query methods end to end against the fake hardware server.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "HwServrComm.h"
#include "fake_hws.h"
#include "hs_constants.h"
#include "test_access.h"
#include "trace_capture.h"

using hwstest::Bytes;
using hwstest::bytesFromHex;
using hwstest::Conn;
using hwstest::FakeHws;
using hwstest::hexOf;
using Access = HwServrCommTestAccess;

namespace {

const std::string kCorr0 = "48 77 53 43 6f 6d 6d 3a 30 3a 00 00 00 00 00 00";
const std::string kInner =
    "de ca ff 00 00 00 00 1c 00 00 00 00 00 1a 08 00 00 00 00 00 80 00 00 00";

using Call = std::function<unsigned char*(HwServrComm&, int*)>;

struct Result {
    int rc = -1;
    unsigned char* data = nullptr;
    Bytes request;
};

// Runs `call` on a new instance while the server reads one request and answers it with
// `respond(request)`, or closes when that gives nothing.
Result exchange(HwServrComm& client, FakeHws& server, const Call& call,
                const std::function<Bytes(const Bytes&)>& respond) {
    Result result;
    server.serve([&](Conn& conn) {
        result.request = conn.readRequest();
        const Bytes reply = respond(result.request);
        if (!reply.empty())
            conn.send(reply);
    });
    result.data = call(client, &result.rc);
    server.join();
    return result;
}

TEST(Queries, RequestBytesOnTheWire) {
    unsigned char three[] = {0x01, 0x02, 0x03};
    unsigned char older_cmd[] = {0x0A, 0x0B};
    unsigned char newer_cmd[] = {0x01, 0x02, 0x03, 0x04};
    struct Case {
        const char* what;
        Call call;
        std::string bytes;
        unsigned char answer_minor;
        Bytes answer_payload;
    } cases[] = {
        {"retriveBpaList",
         [](HwServrComm& c, int* rc) { return c.retriveBpaList(rc); },
         "ab ab ab ab 10 1a 00 00 00 00 00 00 00 00 " + kCorr0,
         QUERY_GLOBAL_BPAS_RESPONSE,
         {}},
        {"retriveBpaList_VK",
         [](HwServrComm& c, int* rc) { return c.retriveBpaList_VK(rc, 0x102); },
         "ab ab ab ab 10 35 04 00 00 00 00 00 00 00 " + kCorr0 + " 02 01 00 00",
         QUERY_VK_BPAS_RESPONSE,
         {}},
        {"retriveFspList",
         [](HwServrComm& c, int* rc) { return c.retriveFspList(rc, 0x102); },
         "ab ab ab ab 10 20 04 00 00 00 00 00 00 00 " + kCorr0 + " 02 01 00 00",
         QUERY_FSPS_RESPONSE,
         {}},
        {"retriveHSQuery, no payload",
         [](HwServrComm& c, int* rc) { return c.retriveHSQuery(rc, 29, 30, 31, nullptr, 0); },
         "ab ab ab ab 10 1d 00 00 00 00 00 00 00 00 " + kCorr0,
         30,
         {}},
        {"retriveHSQuery, 3 bytes",
         [&](HwServrComm& c, int* rc) { return c.retriveHSQuery(rc, 29, 30, 31, three, 3); },
         "ab ab ab ab 10 1d 03 00 00 00 00 00 00 00 " + kCorr0 + " 01 02 03",
         30,
         {}},
        {"retriveHSQuery, buffer with length 0",
         [&](HwServrComm& c, int* rc) { return c.retriveHSQuery(rc, 29, 30, 31, three, 0); },
         "ab ab ab ab 10 1d 00 00 00 00 00 00 00 00 " + kCorr0,
         30,
         {}},
        {"pass-through, older form",
         [&](HwServrComm& c, int* rc) {
             return c.retriveBpaPassThruCmd(rc, 0x1234, 3, true, older_cmd, 2, false, false);
         },
         "ab ab ab ab 80 54 02 00 34 12 00 00 03 00 " + kCorr0 + " 0a 0b", BPA_DATA_RESPONSE,
         Bytes(2, 0)},
        {"pass-through, newer form",
         [&](HwServrComm& c, int* rc) {
             return c.retriveBpaPassThruCmd(rc, 5, 7, false, newer_cmd, 4, true, true);
         },
         "ab ab ab ab 50 73 1c 00 05 00 00 00 00 00 " + kCorr0 + " " + kInner + " 01 02 03 04",
         VK_BPA_PASSTHROUGH_RESPONSE, Bytes(26, 0)},
        {"pass-through, newer form, no command",
         [&](HwServrComm& c, int* rc) {
             return c.retriveBpaPassThruCmd(rc, 5, 7, true, nullptr, 0, true, false);
         },
         "ab ab ab ab 50 73 18 00 05 00 00 00 00 00 " + kCorr0 +
             " de ca ff 00 00 00 00 18 00 00 00 00 00 1a 08 00 00 00 00 00 80 00 00 00",
         FSP_PASSTHROUGH_RESPONSE, Bytes(26, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHws server;
        HwServrComm client;
        const Result r = exchange(client, server, c.call, [&](const Bytes& request) {
            return hwstest::answer(request, c.answer_minor, c.answer_payload);
        });
        EXPECT_EQ(hexOf(r.request), c.bytes);
        EXPECT_EQ(r.rc, 0);
    }
    EXPECT_EQ(hexOf(three, 3), "01 02 03");  // the callers' buffers are unchanged
    EXPECT_EQ(hexOf(newer_cmd, 4), "01 02 03 04");
}

TEST(Queries, PayloadsComeBackByteForByte) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{65535}}) {
        SCOPED_TRACE(size);
        Bytes payload(size);
        for (size_t i = 0; i < size; ++i) payload[i] = static_cast<unsigned char>(i * 7 + 3);
        FakeHws server;
        HwServrComm client;
        const Result r = exchange(
            client, server,
            [](HwServrComm& c, int* rc) { return c.retriveHSQuery(rc, 29, 30, 31, nullptr, 0); },
            [&](const Bytes& request) { return hwstest::answer(request, 30, payload); });
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(client.getPayloadLength(), size);
        if (size == 0) {
            EXPECT_EQ(r.data, nullptr);
        } else {
            ASSERT_NE(r.data, nullptr);
            EXPECT_EQ(r.data, client.getPayload());
            EXPECT_EQ(Bytes(r.data, r.data + size), payload);
        }
    }
}

TEST(PassThrough, StatusAndAnswerAddress) {
    Bytes newer_answer(24, 0xEE);
    for (auto b : bytesFromHex("00 00 c1 c2 c3")) newer_answer.push_back(b);
    struct Case {
        bool velkor;
        Bytes answer;
        int status;
        size_t offset;
    } cases[] = {
        {false, bytesFromHex("05 00 aa bb"), 5, 2},
        {false, bytesFromHex("ff 00"), 255, 2},
        {true, newer_answer, 0, 26},
    };
    for (const Case& c : cases) {
        FakeHws server;
        HwServrComm client;
        const Result r = exchange(
            client, server,
            [&](HwServrComm& h, int* rc) {
                return h.retriveBpaPassThruCmd(rc, 9, 0, true, nullptr, 0, c.velkor, true);
            },
            [&](const Bytes& request) {
                return hwstest::answer(
                    request, c.velkor ? VK_BPA_PASSTHROUGH_RESPONSE : BPA_DATA_RESPONSE, c.answer);
            });
        EXPECT_EQ(r.rc, c.status);
        EXPECT_EQ(r.data, client.getPayload() + c.offset);
        EXPECT_EQ(client.getPayloadLength(), c.answer.size());
        EXPECT_EQ(Bytes(r.data, client.getPayload() + c.answer.size()),
                  Bytes(c.answer.begin() + static_cast<long>(c.offset), c.answer.end()));
    }
}

TEST(PassThrough, EachFormAcceptsItsOwnCodes) {
    struct Case {
        bool velkor, data_expected, dca;
        unsigned char request, good, bad, foreign;
    } cases[] = {
        {false, true, true, BPA_DATA_REQUEST, BPA_DATA_RESPONSE, BPA_DATA_FAILURE,
         BPA_NO_DATA_RESPONSE},
        {false, false, true, BPA_NO_DATA_REQUEST, BPA_NO_DATA_RESPONSE, BPA_NO_DATA_FAILURE,
         BPA_DATA_RESPONSE},
        {true, false, true, VK_BPA_PASSTHROUGH_REQUEST, VK_BPA_PASSTHROUGH_RESPONSE,
         VK_BPA_PASSTHROUGH_FAILURE, FSP_PASSTHROUGH_RESPONSE},
        {true, true, false, VK_BPA_PASSTHROUGH_REQUEST, FSP_PASSTHROUGH_RESPONSE,
         FSP_PASSTHROUGH_FAILURE, VK_BPA_PASSTHROUGH_RESPONSE},
    };
    for (const Case& c : cases) {
        const Bytes ok_answer(c.velkor ? 26 : 2, 0);
        struct Reply {
            unsigned char minor;
            bool failure;
            int rc;
        } replies[] = {
            {c.good, false, 0}, {c.bad, true, 1005}, {c.foreign, false, HWS_RC_BAD_RESPONSE}};
        for (const Reply& reply : replies) {
            SCOPED_TRACE(testing::Message()
                         << "velkor=" << c.velkor << " minor=" << int(reply.minor));
            FakeHws server;
            HwServrComm client;
            hwstest::TraceCapture capture;
            const Result r = exchange(
                client, server,
                [&](HwServrComm& h, int* rc) {
                    return h.retriveBpaPassThruCmd(rc, 0x42, 1, c.data_expected, nullptr, 0,
                                                   c.velkor, c.dca);
                },
                [&](const Bytes& request) {
                    return reply.failure ? hwstest::failureAnswer(request, reply.minor, 1005)
                                         : hwstest::answer(request, reply.minor, ok_answer);
                });
            EXPECT_EQ(r.request[5], c.request);
            EXPECT_EQ(r.rc, reply.rc);
            EXPECT_EQ(r.data != nullptr, reply.rc == 0);
            if (reply.rc == 0)
                continue;
            const QuilletRecord& last = capture.records().back();
            EXPECT_TRUE(std::regex_match(
                last.message, std::regex("HwServrComm::retriveBpaPassThruCmd: vp=42\\. Failed "
                                         "parsePacketHeader\\(\\)\\. errno=[0-9]+-.*, rc=" +
                                         std::to_string(reply.rc))))
                << last.message;
            EXPECT_EQ(last.type, 3);
            EXPECT_EQ(last.data_length, 30u);
            EXPECT_EQ(last.data[5], reply.minor);
            EXPECT_EQ(client.getPayload(), nullptr);
        }
    }
}

TEST(Failures, ClosedBeforeTheHeaderIsF3) {
    FakeHws server;
    HwServrComm client;
    hwstest::TraceCapture capture;
    const Result r = exchange(
        client, server, [](HwServrComm& c, int* rc) { return c.retriveBpaList(rc); },
        [](const Bytes&) { return Bytes(); });
    EXPECT_EQ(r.rc, HWS_RC_CONNECTION_CLOSED);
    EXPECT_EQ(r.data, nullptr);
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_TRUE(std::regex_match(capture.records()[1].message,
                                 std::regex("HwServrComm::retriveBpaList: failed in "
                                            "hwserverRead\\(hdr\\)\\. errno=[0-9]+-.*, rc=1205")))
        << capture.records()[1].message;
}

TEST(Failures, FailureAnswerIsF4AndAllocatesNothing) {
    FakeHws server;
    HwServrComm client;
    hwstest::TraceCapture capture;
    const Result r = exchange(
        client, server,
        [](HwServrComm& c, int* rc) { return c.retriveHSQuery(rc, 29, 30, 31, nullptr, 0); },
        [](const Bytes& request) { return hwstest::failureAnswer(request, 31, 1004); });
    EXPECT_EQ(r.rc, 1004);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(client.getPayload(), nullptr);
    EXPECT_EQ(capture.messages().back(),
              "HwServrComm::retriveHSQuery: failed in parsePacketHeader(). rc=1004");
}

TEST(Failures, PayloadCutShortIsF6AndReleasesTheBuffer) {
    for (bool passthru : {false, true}) {
        SCOPED_TRACE(passthru);
        FakeHws server;
        HwServrComm client;
        hwstest::TraceCapture capture;
        const Result r = exchange(
            client, server,
            [&](HwServrComm& c, int* rc) {
                return passthru
                           ? c.retriveBpaPassThruCmd(rc, 0xAB, 2, true, nullptr, 0, false, false)
                           : c.retriveFspList(rc, 1);
            },
            [&](const Bytes& request) {
                Bytes reply =
                    hwstest::answer(request, passthru ? BPA_DATA_RESPONSE : QUERY_FSPS_RESPONSE,
                                    bytesFromHex("01 02 03 04 05 06 07 08 09 0a"));
                reply.resize(reply.size() - 6);  // four of the ten payload bytes, then close
                return reply;
            });
        EXPECT_EQ(r.rc, HWS_RC_CONNECTION_CLOSED);
        EXPECT_EQ(r.data, nullptr);
        EXPECT_EQ(client.getPayload(), nullptr);
        const QuilletRecord& last = capture.records().back();
        if (passthru) {
            EXPECT_TRUE(std::regex_match(
                last.message, std::regex("HwServrComm::retriveBpaPassThruCmd: vp=ab\\. Failed "
                                         "hwserverRead\\(payload\\)\\. errno=[0-9]+-.*, rc=1205")))
                << last.message;
            EXPECT_EQ(last.type, 3);
            ASSERT_EQ(last.data_length, 10u);
            EXPECT_EQ(hexOf(Bytes(last.data.begin(), last.data.begin() + 4)), "01 02 03 04");
        } else {
            EXPECT_TRUE(std::regex_match(
                last.message, std::regex("HwServrComm::retriveFspList: failed in "
                                         "hwserverRead\\(payload\\)\\. errno=[0-9]+-.*, rc=1205")))
                << last.message;
            EXPECT_FALSE(last.has_data);
        }
    }
}

TEST(Failures, HeldBufferIsReleasedBeforeTheNextRequestEvenWhenItFails) {
    FakeHws server;
    HwServrComm client;
    server.serve([](Conn& conn) {
        Bytes request = conn.readRequest();
        conn.send(hwstest::answer(request, QUERY_GLOBAL_BPAS_RESPONSE, Bytes(8, 1)));
        request = conn.readRequest();
        conn.send(hwstest::answer(request, 0x77, Bytes()));  // a minor that answers nothing
    });
    int rc = -1;
    ASSERT_NE(client.retriveBpaList(&rc), nullptr);
    hwstest::TraceCapture quiet;
    EXPECT_EQ(client.retriveBpaList(&rc), nullptr);
    EXPECT_EQ(rc, HWS_RC_BAD_RESPONSE);
    EXPECT_EQ(client.getPayload(), nullptr);
}

TEST(Failures, WritingToAClosedConnectionReportsAnErrorWithoutSigpipe) {
    FakeHws server;
    HwServrComm client;
    server.serve([](Conn& conn) { conn.close(); });
    server.join();
    hwstest::TraceCapture capture;
    // TCP may accept the first write after the close; that exchange then fails at its read.
    std::vector<int> results;
    for (int i = 0; i < 3; ++i) {
        int rc = 0;
        EXPECT_EQ(client.retriveFspList(&rc, 7), nullptr);
        results.push_back(rc);
        if (rc == HWS_RC_WRITE_FAILED)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(results.back(), HWS_RC_WRITE_FAILED);
    for (int rc : results)
        EXPECT_TRUE(rc == HWS_RC_WRITE_FAILED || rc == HWS_RC_CONNECTION_CLOSED) << rc;
    EXPECT_TRUE(std::regex_match(
        capture.messages().back(),
        std::regex("HwServrComm::retriveFspList: failed to write to socket\\. errno=[0-9]+-.*, "
                   "rc=1204")))
        << capture.messages().back();
}

TEST(MendedFaults, LargeRequestToASlowReaderArrivesExactlyOnce) {
    Bytes request_payload(65535);
    for (size_t i = 0; i < request_payload.size(); ++i)
        request_payload[i] = static_cast<unsigned char>(i % 251);
    FakeHws server;
    HwServrComm client;
    const int small = 4096;
    setsockopt(Access::fd(client), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Bytes extra;
    server.serve([&](Conn& conn) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const Bytes request = conn.readRequest();
        conn.send(hwstest::answer(request, 30, bytesFromHex("0f")));
        extra = conn.readExactly(1, 500);  // nothing more may follow
    });
    int rc = -1;
    unsigned char* answer = client.retriveHSQuery(&rc, 29, 30, 31, request_payload.data(), 65535);
    server.join();
    EXPECT_EQ(rc, 0);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer[0], 0x0f);
    ASSERT_EQ(server.received().size(), 30u + 65535u);
    EXPECT_EQ(Bytes(server.received().begin() + 30, server.received().end()), request_payload);
    EXPECT_TRUE(extra.empty());
}

TEST(MendedFaults, FailureAnswerWithReturnCodeZeroIsAFailure) {
    FakeHws server;
    HwServrComm client;
    hwstest::TraceCapture capture;
    server.serve([](Conn& conn) {
        Bytes request = conn.readRequest();
        conn.send(hwstest::failureAnswer(request, QUERY_GLOBAL_BPAS_FAILURE, 0));
        request = conn.readRequest();
        conn.send(hwstest::answer(request, QUERY_GLOBAL_BPAS_RESPONSE, bytesFromHex("aa bb")));
    });
    int rc = -1;
    EXPECT_EQ(client.retriveBpaList(&rc), nullptr);
    EXPECT_EQ(rc, HWS_RC_BAD_RESPONSE);
    EXPECT_EQ(capture.messages().back(),
              "HwServrComm::retriveBpaList: failed in parsePacketHeader(). rc=1202");
    unsigned char* list = client.retriveBpaList(&rc);
    EXPECT_EQ(rc, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(hexOf(list, 2), "aa bb");
}

TEST(MendedFaults, PassThroughAnswerTooShortForItsStatusByte) {
    struct Case {
        bool velkor;
        size_t length;
    } cases[] = {{false, 0}, {false, 1}, {true, 0}, {true, 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "velkor=" << c.velkor << " length=" << c.length);
        FakeHws server;
        HwServrComm client;
        hwstest::TraceCapture capture;
        const Result r = exchange(
            client, server,
            [&](HwServrComm& h, int* rc) {
                return h.retriveBpaPassThruCmd(rc, 3, 0, true, nullptr, 0, c.velkor, true);
            },
            [&](const Bytes& request) {
                return hwstest::answer(request,
                                       c.velkor ? VK_BPA_PASSTHROUGH_RESPONSE : BPA_DATA_RESPONSE,
                                       Bytes(c.length, 0));
            });
        EXPECT_EQ(r.rc, HWS_RC_BAD_RESPONSE);
        EXPECT_EQ(r.data, nullptr);
        EXPECT_EQ(client.getPayload(), nullptr);
        EXPECT_EQ(capture.messages().back(),
                  "HwServrComm::retriveBpaPassThruCmd: vp=3. answer too short for its status "
                  "byte. len=" +
                      std::to_string(c.length) + ", rc=1202");
    }
}

TEST(MendedFaults, OverlongNewerFormCommandIsRefusedBeforeWriting) {
    FakeHws server;
    Bytes command(65512, 0x11);
    bool saw_eof = false;
    server.serve([&](Conn& conn) { saw_eof = conn.waitForEof(); });
    {
        HwServrComm client;
        hwstest::TraceCapture capture;
        int rc = -1;
        EXPECT_EQ(
            client.retriveBpaPassThruCmd(&rc, 0x10, 0, true, command.data(), 65512, true, true),
            nullptr);
        EXPECT_EQ(rc, HWS_RC_WRITE_FAILED);
        EXPECT_EQ(capture.messages().back(),
                  "HwServrComm::retriveBpaPassThruCmd: vp=10. command too long for the length "
                  "field. payload=65536, rc=1204");
    }
    server.join();
    EXPECT_TRUE(saw_eof);
    EXPECT_TRUE(server.received().empty());
}

}  // namespace
