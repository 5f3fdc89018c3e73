// Every record names the file and line where its failure is found, and its text stands there
// whole: searching the sources for a record's words finds the place that writes it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "HwServrComm.h"
#include "fake_hws.h"
#include "hs_constants.h"
#include "test_access.h"
#include "trace_capture.h"

using hwstest::Bytes;
using hwstest::Conn;
using hwstest::FakeHws;
using Access = HwServrCommTestAccess;

namespace {

// The lines of `path` that contain `text`, counted from 1.
std::vector<unsigned> linesWith(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    std::vector<unsigned> found;
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n)
        if (line.find(text) != std::string::npos)
            found.push_back(n);
    return found;
}

// The record whose message contains `words` was written at the one place of its source file
// whose literal holds them: the macro's line is that of the literal, or at most two lines
// before it where the call is wrapped.
void expectWrittenWhereItsTextStands(const std::vector<QuilletRecord>& records,
                                     const std::string& file, const std::string& words) {
    SCOPED_TRACE(words);
    const QuilletRecord* record = nullptr;
    for (const QuilletRecord& r : records)
        if (r.message.find(words) != std::string::npos)
            record = &r;
    ASSERT_NE(record, nullptr);
    const std::string& path = record->source_file;
    ASSERT_GE(path.size(), file.size());
    EXPECT_EQ(path.substr(path.size() - file.size()), file);
    const std::vector<unsigned> lines = linesWith(path, words);
    ASSERT_EQ(lines.size(), 1u) << "the text should stand once in " << path;
    EXPECT_LE(record->source_line, lines[0]);
    EXPECT_GE(record->source_line + 2, lines[0]);
}

// The answer that echoes the request but for its minor: every query method rejects it.
Bytes wrongMinor(const Bytes& request) {
    return hwstest::answer(request, 0x99, {});
}

TEST(RecordSites, EachMethodsRejectionIsRecordedWhereItIsFound) {
    unsigned char command[] = {0x01, 0x02};
    struct Case {
        const char* method;
        std::function<void(HwServrComm&, int*)> call;
        std::string words;  // what follows the method's name in its record
    } cases[] = {
        {"retriveBpaList", [](HwServrComm& c, int* rc) { c.retriveBpaList(rc); },
         ": failed in parsePacketHeader(). rc="},
        {"retriveBpaList_VK", [](HwServrComm& c, int* rc) { c.retriveBpaList_VK(rc, 1); },
         ": failed in parsePacketHeader(). rc="},
        {"retriveFspList", [](HwServrComm& c, int* rc) { c.retriveFspList(rc, 1); },
         ": failed in parsePacketHeader(). rc="},
        {"retriveHSQuery",
         [](HwServrComm& c, int* rc) {
             c.retriveHSQuery(rc, QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE,
                              QUERY_VERSION_FAILURE, nullptr, 0);
         },
         ": failed in parsePacketHeader(). rc="},
        {"retriveBpaPassThruCmd",
         [&](HwServrComm& c, int* rc) {
             c.retriveBpaPassThruCmd(rc, 0x10, 0, true, command, 2, false, false);
         },
         "Failed parsePacketHeader(). errno="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        FakeHws server;
        HwServrComm client;
        server.serve([](Conn& conn) { conn.send(wrongMinor(conn.readRequest())); });
        hwstest::TraceCapture capture;
        int rc = 0;
        c.call(client, &rc);
        server.join();
        EXPECT_EQ(rc, HWS_RC_BAD_RESPONSE);
        const auto& records = capture.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1].message.rfind(std::string("HwServrComm::") + c.method, 0), 0u);
        expectWrittenWhereItsTextStands(records, "hwserv_bpaclient/validation.cpp",
                                        "not expected minor opcode received. minor=");
        expectWrittenWhereItsTextStands(records, "hwserv_bpaclient/legacy_exchange.cpp", c.words);
    }
}

TEST(RecordSites, ReaderConstructorAndReconnect) {
    {
        FakeHws server;
        HwServrComm client;
        server.serve([](Conn& conn) { conn.close(); });
        server.join();
        hwstest::TraceCapture capture;
        unsigned char where[4];
        EXPECT_EQ(Access::read(client, 4, where), HWS_RC_CONNECTION_CLOSED);
        expectWrittenWhereItsTextStands(capture.records(), "hwserv_bpaclient/reader.cpp",
                                        "hwserverRead: failed read(). errno=");
        hwstest::TraceCapture second;
        EXPECT_EQ(Access::reconnect(client), HWS_RC_NO_CONNECTION);
        expectWrittenWhereItsTextStands(second.records(), "hwserv_bpaclient/connection.cpp",
                                        "failed to reconnect socket to hardware-server. addr=");
    }
    hwstest::TraceCapture capture;  // nothing listens now
    EXPECT_THROW(HwServrComm(), int);
    expectWrittenWhereItsTextStands(capture.records(), "hwserv_bpaclient/connection.cpp",
                                    "failed to connect to hws socket. errno=");
}

}  // namespace
