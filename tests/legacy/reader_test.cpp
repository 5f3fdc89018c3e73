// The timed reader against the fake hardware server.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "HwServrComm.h"
#include "fake_hws.h"
#include "test_access.h"
#include "trace_capture.h"

using hwstest::Bytes;
using hwstest::Conn;
using hwstest::FakeHws;
using Access = HwServrCommTestAccess;

namespace {

const Bytes kMessage = hwstest::bytesFromHex("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");

const std::regex kClosedRecord(
    "HwServrComm::hwserverRead: failed read\\(\\)\\. errno=[0-9]+-.*, rc=1205");

TEST(Reader, AssemblesAMessageSentInPieces) {
    FakeHws server;
    HwServrComm client;
    server.serve([](Conn& conn) { conn.sendPieces(kMessage, {1, 5, 6, 12}, 30); });
    unsigned char where[16] = {};
    hwstest::TraceCapture capture;
    EXPECT_EQ(Access::read(client, 16, where), 0);
    EXPECT_EQ(Bytes(where, where + 16), kMessage);
    EXPECT_TRUE(capture.records().empty());
}

TEST(Reader, ClosedConnectionGives1205BeforeOrDuringAMessage) {
    for (size_t sent_first : {size_t{0}, size_t{7}}) {
        FakeHws server;
        HwServrComm client;
        server.serve([&](Conn& conn) {
            conn.send(Bytes(kMessage.begin(), kMessage.begin() + static_cast<long>(sent_first)));
        });
        unsigned char where[16] = {};
        hwstest::TraceCapture capture;
        EXPECT_EQ(Access::read(client, 16, where), HWS_RC_CONNECTION_CLOSED);
        EXPECT_EQ(Bytes(where, where + sent_first),
                  Bytes(kMessage.begin(), kMessage.begin() + static_cast<long>(sent_first)));
        ASSERT_EQ(capture.records().size(), 1u);
        EXPECT_TRUE(std::regex_match(capture.records()[0].message, kClosedRecord))
            << capture.records()[0].message;
    }
}

TEST(Reader, ResetConnectionGives1202WithTheReadRecord) {
    FakeHws server;
    HwServrComm client;
    server.serve([](Conn& conn) {
        const linger abort_on_close{1, 0};
        setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        conn.close();
    });
    server.join();
    unsigned char where[16];
    hwstest::TraceCapture capture;
    EXPECT_EQ(Access::read(client, 16, where), HWS_RC_BAD_RESPONSE);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message,
              "HwServrComm::hwserverRead: failed in read. got 0/16, errno=" +
                  std::to_string(ECONNRESET) + "-" + strerror(ECONNRESET) + ", rc=-1");
}

void ignoreSignal(int) {}

TEST(Reader, SignalDuringTheWaitIsTracedAndTheWaitResumes) {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    sigaction(SIGUSR1, &action, &previous);
    const pthread_t reader = pthread_self();

    FakeHws server;
    HwServrComm client;
    server.serve([&](Conn& conn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        conn.send(kMessage);
    });
    unsigned char where[16] = {};
    hwstest::TraceCapture capture;
    EXPECT_EQ(Access::read(client, 16, where), 0);
    EXPECT_EQ(Bytes(where, where + 16), kMessage);
    sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_TRUE(std::regex_match(
        capture.records()[0].message,
        std::regex("HwServrComm::hwserverRead: failed in select\\. errno=" + std::to_string(EINTR) +
                   ", rc=-1, timeout=(120|119), dtime=(0|1)\\. continue\\.")))
        << capture.records()[0].message;
}

TEST(Reader, ZeroBytesWantedReturnsAtOnceAndReadsNothing) {
    FakeHws server;
    HwServrComm client;
    server.serve([](Conn& conn) { conn.send(kMessage); });
    server.join();
    hwstest::TraceCapture capture;
    EXPECT_EQ(Access::read(client, 0, nullptr), 0);
    EXPECT_TRUE(capture.records().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(hwstest::unreadBytes(Access::fd(client)), 16);
}

TEST(Reader, WorksOnADescriptorAbove1024) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1100) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2048);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1100)
        GTEST_SKIP() << "descriptor limit stays at " << limit.rlim_cur;

    std::vector<int> fillers;
    for (int fd = dup(0); fd >= 0 && fd < 1030; fd = dup(0)) fillers.push_back(fd);
    FakeHws server;
    auto client = std::make_unique<HwServrComm>();
    for (int fd : fillers) close(fd);
    ASSERT_GE(Access::fd(*client), 1024);

    server.serve([](Conn& conn) { conn.sendPieces(kMessage, {3}, 50); });
    unsigned char where[16] = {};
    EXPECT_EQ(Access::read(*client, 16, where), 0);
    EXPECT_EQ(Bytes(where, where + 16), kMessage);
    EXPECT_GE(Access::fd(*client), 1024);  // the instance's own fields are intact
    EXPECT_TRUE(Access::readSetEmpty(*client));
}

double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(Reader, WaitingForADelayedPayloadCostsNoCpu) {
    FakeHws server;
    HwServrComm client;
    server.serve([](Conn& conn) { conn.sendPieces(kMessage, {4}, 1000); });
    unsigned char where[16] = {};
    const double cpu_before = threadCpuSeconds();
    EXPECT_EQ(Access::read(client, 16, where), 0);
    // A busy wait would burn the whole second; a generous bound catches it.
    EXPECT_LT(threadCpuSeconds() - cpu_before, 0.25);
}

TEST(DTime, IsTheAbsoluteDifference) {
    const time_t now = time(nullptr);
    EXPECT_LE(HwServrComm::dTime(now - 5) - 5, 1);
    EXPECT_GE(HwServrComm::dTime(now + 100), 99);
    EXPECT_LE(HwServrComm::dTime(now + 100), 100);
}

}  // namespace
