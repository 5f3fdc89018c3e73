// Construction, destruction and the connection's lifecycle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "HwServrComm.h"
#include "fake_hws.h"
#include "test_access.h"
#include "trace_capture.h"

using hwstest::FakeHws;
using Access = HwServrCommTestAccess;

namespace {

// The resolver puts the name's text in `scratch`, so it is returned as a std::string, copied
// before the buffer goes out of scope. A failed lookup leaves `result` null and gives an empty
// string.
std::string officialNameOfLocalhost() {
    hostent entry{};
    hostent* result = nullptr;
    char scratch[4096];
    int error = 0;
    gethostbyname_r("localhost", &entry, scratch, sizeof scratch, &result, &error);
    return result ? result->h_name : "";
}

TEST(Connection, ConnectsNonBlockingAndCloseOnExec) {
    FakeHws server;
    HwServrComm client;
    const int fd = Access::fd(client);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_TRUE(Access::readSetEmpty(client));
    EXPECT_EQ(Access::hostname(client), officialNameOfLocalhost());
    EXPECT_EQ(client.getPayload(), nullptr);
}

TEST(Connection, DestructionClosesTheConnection) {
    FakeHws server;
    bool saw_eof = false;
    // The server thread writes `saw_eof`, so it may be read only after join(). The join in turn
    // must follow the client's block, whose end closes the connection.
    server.serve([&](hwstest::Conn& conn) { saw_eof = conn.waitForEof(); });
    {
        HwServrComm client;
        client.deletePayload();
        client.deletePayload();  // nothing held: harmless, twice
        EXPECT_EQ(client.getPayload(), nullptr);
    }
    server.join();
    EXPECT_TRUE(saw_eof);
}

TEST(Connection, NothingListeningThrows1201WithItsRecord) {
    // The capture has to exist before the client, because the record is written while the
    // constructor runs.
    hwstest::TraceCapture capture;
    try {
        HwServrComm client;
        // Reached only if construction succeeded. The constructor reports failure by throwing a
        // plain int, the return code.
        FAIL() << "constructed without a hardware server";
    } catch (int rc) {
        EXPECT_EQ(rc, HWS_RC_NO_CONNECTION);
    }
    ASSERT_EQ(capture.records().size(), 1u);
    const QuilletRecord& r = capture.records()[0];
    EXPECT_EQ(r.message, std::string("HwServrComm::HwServrComm: failed to connect to hws socket. "
                                     "errno=") +
                             std::to_string(ECONNREFUSED) + "-" + strerror(ECONNREFUSED) +
                             ", rc=1201");
    // The values every record carries.
    EXPECT_EQ(r.level, 128u);
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.tag, "");
    for (unsigned char b : r.location.bytes) EXPECT_EQ(b, 0);
    EXPECT_EQ(r.port, 0);
    EXPECT_EQ(r.component, "Frame_Ucode");
    EXPECT_EQ(r.source_version, "1.5.2.5");
    // Only the file's name is compared, since the path before it can vary with the build.
    EXPECT_NE(r.source_file.find("connection.cpp"), std::string::npos);
    EXPECT_GT(r.source_line, 0u);
    EXPECT_EQ(r.host, officialNameOfLocalhost());
    EXPECT_EQ(r.time_of_day, 0u);
    EXPECT_EQ(r.bpa_time, 0u);
    EXPECT_EQ(r.data_length, 0u);
    EXPECT_FALSE(r.has_data);
    EXPECT_GT(r.app_time.tv_sec, 0);
}

// A constructor that throws never gets its destructor run, so it must close its socket itself
// before throwing. Fifty rounds make even one descriptor lost per attempt plain in the count.
TEST(Connection, FailedConstructionsLeakNoDescriptor) {
    const int before = hwstest::openDescriptorCount();
    // Takes the 50 failure records. It is created after the first count and still alive at the
    // second, so it must not hold a descriptor itself.
    hwstest::TraceCapture quiet;
    for (int i = 0; i < 50; ++i) {
        try {
            HwServrComm client;
        } catch (int) {
        }
    }
    EXPECT_EQ(hwstest::openDescriptorCount(), before);
}

TEST(Connection, ReconnectOnAConnectedSocketFailsWith1201) {
    FakeHws server;
    HwServrComm client;
    hwstest::TraceCapture capture;
    // The socket is already connected, so a second connect on it is refused with EISCONN, and that
    // must come back as 1201 rather than pass for success.
    EXPECT_EQ(Access::reconnect(client), HWS_RC_NO_CONNECTION);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message,
              std::string("HwServrComm::reconnect: failed to reconnect socket to hardware-server. "
                          "addr=127.0.0.1. errno=") +
                  std::to_string(EISCONN) + "-" + strerror(EISCONN) + ", rc=1201");
}

}  // namespace

namespace {

TEST(Connection, InstancesConstructedInParallelThreadsAreIndependent) {
    FakeHws server;  // connections complete in its backlog; none is accepted
    // Looked up once before the threads start, then only read by them.
    const std::string official = officialNameOfLocalhost();
    std::vector<std::thread> threads;
    std::atomic<int> connected{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 6; ++i) {
                // An exception leaving a thread's function ends the whole program, so a refused
                // connection here would abort the run rather than fail one check.
                HwServrComm client;
                if (Access::hostname(client) == official)
                    ++connected;
            }
        });
    }
    // All threads must finish before the count is read: 8 threads with 6 clients each make 48, and
    // one wrong host name makes it less.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(connected, 48);
}

}  // namespace
