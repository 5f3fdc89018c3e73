// hwsq with port 8877 free: every query ends with 1201, exit status 3, and the library's trace
// records go where the user asked for them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hwsq_process.h"

namespace {

using hwstest::HwsqInput;
using hwstest::runHwsq;
using Args = std::vector<std::string>;

// Compared as the whole of standard error in most of the tests below, so a stray trace record or a
// second line makes them fail.
const char* const kNoServer =
    "hwsq: 1201 HWS_RC_NO_CONNECTION: no hardware server is listening on localhost:8877; is it "
    "running?\n";
const char* const kConnectRecord = "HwServrComm::HwServrComm: failed to connect";

// Starts without QUILLET_TRACE_FILE whatever the environment of the test holds.
const HwsqInput kNoTraceFile{"", {{"QUILLET_TRACE_FILE", std::nullopt}}, false};

// Covers the list queries, a query by name and by its three numbers, and a pass-through, since all
// of them must report a refused connection alike.
TEST(HwsqNoServer, EveryQueryReportsNoConnection) {
    for (const Args& args : {Args{"bpas"}, Args{"vk-bpas", "--cm", "1"}, Args{"fsps", "--cm", "1"},
                             Args{"query", "version"}, Args{"query", "29", "30", "31"},
                             Args{"passthru", "--port", "1", "0a"}}) {
        SCOPED_TRACE(args[0]);
        const auto run = runHwsq(args, kNoTraceFile);
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, kNoServer);  // and no trace record
    }
}

// With --json the failure is told in the object on standard output, so a script can parse that
// stream alone; the exit status stays 3.
TEST(HwsqNoServer, JsonReportIsTheOnlyOutput) {
    const auto run = runHwsq({"--json", "passthru", "--port", "1", "0a"}, kNoTraceFile);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "");
    const auto report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["command"], "passthru");
    EXPECT_EQ(report["rc"], 1201);
    EXPECT_EQ(report["name"], "HWS_RC_NO_CONNECTION");
    EXPECT_EQ(report["exit"], 3);
    EXPECT_NE(report["message"].get<std::string>().find("is it running?"), std::string::npos);
}

// The record comes from the connection attempt itself, so it must stand before the error line that
// sums up the failure.
TEST(HwsqNoServer, TraceShowsTheLibrarysRecordOnStandardError) {
    const auto run = runHwsq({"--trace", "bpas"}, kNoTraceFile);
    EXPECT_EQ(run.status, 3);
    const size_t record = run.err.find(kConnectRecord);
    ASSERT_NE(record, std::string::npos) << run.err;
    EXPECT_LT(record, run.err.find(kNoServer));
}

// The variable alone turns the records on, without --trace, and standard error keeps only the
// error line.
TEST(HwsqNoServer, TraceFileOfTheUserGetsTheRecords) {
    char path[] = "/tmp/hwsq-trace-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed here; hwsq opens the file itself through the variable.
    close(fd);
    const auto run = runHwsq({"bpas"}, HwsqInput{"", {{"QUILLET_TRACE_FILE", path}}, false});
    std::stringstream file;
    file << std::ifstream(path).rdbuf();
    // Removed before the checks, so a failed one leaves no file behind.
    std::remove(path);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, kNoServer);
    EXPECT_NE(file.str().find(kConnectRecord), std::string::npos) << file.str();
}

}  // namespace

namespace {

// An unusable trace file must neither change the exit status nor send the records, or a complaint
// about the file, to standard error.
TEST(HwsqNoServer, TraceFileThatCannotBeOpenedDiscardsTheRecords) {
    const auto run =
        runHwsq({"bpas"}, HwsqInput{"", {{"QUILLET_TRACE_FILE", "/nonexistent/trace"}}, false});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, kNoServer);
}

}  // namespace
