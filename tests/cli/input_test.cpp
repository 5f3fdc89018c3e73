// hwsq's reading of numbers, byte data and endpoints, the layout of its hex dump and the
// figures of a series.
#include "input.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <vector>

#include "connection.h"
#include "exit_status.h"
#include "hwskit/endpoint.h"
#include "hwskit/read.h"
#include "report.h"
#include "result_names.h"
#include "round_trips.h"

namespace {

using hwsq::Bytes;
using hwsq::UsageError;

// The expected value is a long long because it must hold both 4294967295 and the -1 that marks a
// refusal.
struct NumberCase {
    const char* text;
    uint32_t max;
    long long expected;  // -1: refused
};

// Each limit is tried at its last accepted value and one past it: 255 and 256, then 4294967295 and
// 4294967296. The remaining refusals are spellings that a lenient parser would accept in part or
// read in another base, such as 1.5, 0x1g and 010.
TEST(HwsqInput, NumbersInDecimalOrHexWithinTheirRange) {
    const NumberCase cases[] = {
        {"0", 255, 0},
        {"255", 255, 255},
        {"256", 255, -1},
        {"0xff", 255, 255},
        {"0XFF", 255, 255},
        {"0x100", 255, -1},
        {"0x0000000000ff", 255, 255},  // leading zeros after 0x are plain hex
        {"4294967295", 0xFFFFFFFFu, 4294967295LL},
        {"4294967296", 0xFFFFFFFFu, -1},
        {"99999999999999999999999", 0xFFFFFFFFu, -1},  // no wrap-around
        {"010", 255, -1},                              // octal to some tools
        {"", 255, -1},
        {"0x", 255, -1},
        {"-1", 255, -1},
        {"+1", 255, -1},
        {"1.5", 255, -1},
        {" 1", 255, -1},
        {"0x1g", 255, -1},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.expected < 0) {
            EXPECT_THROW(hwsq::parseNumber(c.text, c.max, "--cm"), UsageError);
        } else {
            EXPECT_EQ(hwsq::parseNumber(c.text, c.max, "--cm"), c.expected);
        }
    }
}

// The whole message is compared, since it is what the user sees: the argument's name, the text as
// typed and the range with both ends included.
TEST(HwsqInput, RefusalNamesTheArgumentAndTheText) {
    try {
        hwsq::parseNumber("300", 255, "--cage");
        FAIL() << "300 accepted as a cage";
    } catch (const UsageError& e) {
        EXPECT_STREQ(e.what(), "--cage: '300' is out of range (0 to 255)");
    }
}

// A code is a signed 32-bit value, and hex gives its bit pattern: 0xf0000001 is 4026531841, less
// 4294967296 is -268435455. The decimal spelling of the same code must give the same int, and one
// below INT32_MIN is refused, not wrapped.
TEST(HwsqInput, CodesTakeTheCallersIntIncludingNegativeOnes) {
    EXPECT_EQ(hwsq::parseCode("1003", "CODE"), 1003);
    EXPECT_EQ(hwsq::parseCode("0xf0000001", "CODE"), -268435455);
    EXPECT_EQ(hwsq::parseCode("-268435455", "CODE"), -268435455);
    EXPECT_EQ(hwsq::parseCode("-2147483648", "CODE"), INT32_MIN);
    EXPECT_THROW(hwsq::parseCode("-2147483649", "CODE"), UsageError);
    EXPECT_THROW(hwsq::parseCode("--1", "CODE"), UsageError);
}

// Separators may stand between bytes, and one 0x may lead a single byte or a whole run of them.
// Text with separators alone is valid and gives no bytes.
TEST(HwsqInput, HexBytesInEveryAcceptedSpelling) {
    const Bytes abc = {0x0a, 0x0b, 0x0c};
    const std::pair<const char*, Bytes> cases[] = {
        {"0a0b0c", abc},
        {"0a 0b 0c", abc},
        {"0x0a,0x0b,0x0c", abc},
        {"0X0A, 0x0B\t0c\n", abc},
        {"0x0a0b0c", abc},
        {"", {}},
        {" , ", {}},
        {"FF00", {0xff, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(hwsq::parseHexBytes(c.first, "DATA"), c.second);
    }
    // An odd number of digits is refused rather than padded, a bare 0x has no byte, and characters
    // other than hex digits and the accepted separators are errors.
    for (const char* bad : {"a", "0xa", "abc", "0g", "0x", "0a;0b", "0a-0b", "é"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(hwsq::parseHexBytes(bad, "DATA"), UsageError);
    }
}

// Several hex arguments are joined in order, but "-" or "@file" must be the only argument,
// whichever place it takes. An empty file is valid data, while a path that cannot be opened or is
// a directory is a usage error.
TEST(HwsqInput, FileAndStandardInputStandAlone) {
    EXPECT_EQ(hwsq::readByteData({"0a", "0b"}, "DATA"), (Bytes{0x0a, 0x0b}));
    EXPECT_THROW(hwsq::readByteData({"0a", "-"}, "DATA"), UsageError);
    EXPECT_THROW(hwsq::readByteData({"@/dev/null", "0a"}, "DATA"), UsageError);
    EXPECT_EQ(hwsq::readByteData({"@/dev/null"}, "DATA"), Bytes{});
    EXPECT_THROW(hwsq::readByteData({"@/nonexistent/file"}, "DATA"), UsageError);
    EXPECT_THROW(hwsq::readByteData({"@/"}, "DATA"), UsageError);  // a directory
}

// The one extra byte is what tells input that is too long from input that exactly fills the limit.
// With 1000 bytes sent and a limit of 100, 101 are taken and 899 stay in the pipe for the next
// reader.
TEST(HwsqInput, BoundedReadTakesAtMostOneBytePastTheLimit) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string sent(1000, 'x');
    ASSERT_EQ(write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    Bytes out;
    EXPECT_EQ(hwskit::readBounded(fds[0], 100, out), hwskit::ReadResult::too_long);
    EXPECT_EQ(out.size(), 101u);
    int left = 0;
    ASSERT_EQ(ioctl(fds[0], FIONREAD, &left), 0);
    EXPECT_EQ(left, 899);
    // The next read stays below its limit, so it needs the end of the input to finish; with the
    // write end still open it would wait for more.
    close(fds[1]);
    EXPECT_EQ(hwskit::readBounded(fds[0], 1000, out), hwskit::ReadResult::ok);
    // The 101 bytes of the first read are gone from the buffer: had the second read appended, the
    // size would be 1000.
    EXPECT_EQ(out.size(), 899u);
    close(fds[0]);
}

// Twenty bytes from 0x3c to 0x4f and one zero make 21, so the second line holds five, padded to
// keep the text column in place, and the closing offset is 0x15. The zero byte shows as a dot.
// Empty data still prints its closing offset.
TEST(HwsqReport, HexDumpHasOffsetsSixteenBytesAndAscii) {
    Bytes bytes;
    for (int i = 0; i < 20; ++i) bytes.push_back(static_cast<unsigned char>(0x3c + i));
    bytes.push_back(0x00);
    EXPECT_EQ(hwsq::hexDump(bytes),
              "00000000  3c 3d 3e 3f 40 41 42 43  44 45 46 47 48 49 4a 4b  |<=>?@ABCDEFGHIJK|\n"
              "00000010  4c 4d 4e 4f 00                                    |LMNO.|\n"
              "00000015\n");
    EXPECT_EQ(hwsq::hexDump({}), "00000000\n");
}

// Checks the table in both directions, from code to name and exit status and from name back to
// code. Codes without an entry, such as 1208 and 7, still get help text and the exit status of a
// hardware server failure.
TEST(HwsqResultNames, EachCodeHasItsNameAndExitStatus) {
    const struct {
        int code;
        const char* name;
        int exit;
    } cases[] = {
        {0, "HWS_RC_OK", hwsq::kExitOk},
        {1200, "HWS_RC_NO_HOSTNAME", hwsq::kExitNoConnection},
        {1201, "HWS_RC_NO_CONNECTION", hwsq::kExitNoConnection},
        {1202, "HWS_RC_BAD_RESPONSE", hwsq::kExitProtocol},
        {1205, "HWS_RC_CONNECTION_CLOSED", hwsq::kExitProtocol},
        {1003, "HS_BAD_VPORT", hwsq::kExitHwsFailure},
        {1018, "IB_SWITCH_REMOVE_INVALID_IP", hwsq::kExitHwsFailure},
        {-268435455, "HS_TOO_FEW_PARMS", hwsq::kExitHwsFailure},
        {-65536, "HS_BAD_INPUT_PARM", hwsq::kExitHwsFailure},
        {1206, "HWS_RC_TIMED_OUT", hwsq::kExitTimeout},
        {1207, "HWS_RC_CANCELLED", hwsq::kExitHwsFailure},
        {1208, "UNKNOWN", hwsq::kExitHwsFailure},
        {7, "UNKNOWN", hwsq::kExitHwsFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const hwsq::CodeInfo info = hwsq::describeCode(c.code);
        EXPECT_EQ(info.name, c.name);
        EXPECT_EQ(info.exit, c.exit);
        EXPECT_FALSE(info.help.empty());
        // UNKNOWN is shared by all codes without an entry, so it cannot lead back to one.
        if (info.name != "UNKNOWN") {
            EXPECT_EQ(hwsq::codeNamed(c.name), c.code);
        }
    }
    // Finding the text at position 0 is a prefix test; the help that follows is left free to
    // change. A negative code is shown in hex as well.
    EXPECT_EQ(hwsq::explainLine(-268435455).rfind("-268435455 (0xf0000001) HS_TOO_FEW_PARMS: ", 0),
              0u);
}

// A host alone means the hardware server's own port.
TEST(HwsqEndpoint, HostWithOrWithoutAPort) {
    // The brackets of an IPv6 address are dropped from the host, and a port may be hex: 0x22ad is
    // 8877.
    const struct {
        const char* text;
        const char* host;
        unsigned port;
    } cases[] = {
        {"localhost", "localhost", 8877}, {"127.0.0.1", "127.0.0.1", 8877},
        {"[::1]", "::1", 8877},           {"[::1]:9000", "::1", 9000},
        {"hws.lab:1", "hws.lab", 1},      {"10.0.0.1:0x22ad", "10.0.0.1", 8877},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const hwsq::Endpoint endpoint = hwsq::parseEndpoint(c.text);
        EXPECT_EQ(endpoint.host, c.host);
        EXPECT_EQ(endpoint.port, c.port);
    }
}

// The kit's HOST:PORT reader under the rules of both tools: hwsq's --connect (a default port,
// not 0) and hws-sim's --listen and --upstream (a port required, 0 a listener's any).
TEST(HwskitEndpoint, HostAndPortOrWhatIsWrongUnderEachToolsRules) {
    using hwskit::EndpointFault;
    hwskit::EndpointRules connect;
    connect.default_port = 8877;
    hwskit::EndpointRules listen;
    listen.port_zero = true;
    const struct {
        const char* text;
        // A reference, so both rule sets must be complete before the table is built and outlive
        // it.
        const hwskit::EndpointRules& rules;
        EndpointFault fault;
        const char* host;
        unsigned port;
        const char* why;
    } cases[] = {
        {"localhost", connect, EndpointFault::none, "localhost", 8877, ""},
        {"[::1]", connect, EndpointFault::none, "::1", 8877, ""},
        {"[::1]:9000", connect, EndpointFault::none, "::1", 9000, ""},
        {"10.0.0.1:0x22ad", connect, EndpointFault::none, "10.0.0.1", 8877, ""},
        {"localhost", listen, EndpointFault::no_port, "localhost", 0, ""},
        {"[::1]", listen, EndpointFault::no_port, "::1", 0, ""},
        {"127.0.0.1:0", listen, EndpointFault::none, "127.0.0.1", 0, ""},
        {"127.0.0.1:0", connect, EndpointFault::port_zero, "127.0.0.1", 0, ""},
        {"[::1", connect, EndpointFault::no_closing_bracket, "", 0, ""},
        {"[::1]x:80", listen, EndpointFault::after_bracket, "", 0, ""},
        {"::1", connect, EndpointFault::unbracketed_ipv6, "", 0, ""},
        {"a:b:80", listen, EndpointFault::unbracketed_ipv6, "", 0, ""},
        {":80", listen, EndpointFault::no_host, "", 0, ""},
        {"", connect, EndpointFault::no_host, "", 0, ""},
        {"[]:80", connect, EndpointFault::no_host, "", 0, ""},
        {"host:", listen, EndpointFault::bad_port, "host", 0, "'' is not a number"},
        {"host:65536", connect, EndpointFault::bad_port, "host", 0, "'65536' is out of range"},
        {"host:080", listen, EndpointFault::bad_port, "host", 0, "'080'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const hwskit::HostPort endpoint = hwskit::readHostPort(c.text, c.rules);
        EXPECT_EQ(endpoint.fault, c.fault);
        EXPECT_EQ(endpoint.host, c.host);
        EXPECT_EQ(endpoint.port, c.port);
        // The table gives only a fragment of the reason, so the wording around it may vary. The
        // next check holds that a reason is present for bad_port and for no other fault.
        EXPECT_NE(endpoint.why.find(c.why), std::string::npos) << endpoint.why;
        EXPECT_EQ(endpoint.why.empty(), c.fault != EndpointFault::bad_port);
    }
}

// Nearest-rank figures, exact for a small series.
TEST(HwsqRoundTrips, FiguresByNearestRank) {
    hwsq::RoundTrips trips;
    EXPECT_FALSE(trips.min());
    EXPECT_FALSE(trips.percentile(50));
    // Added from slowest to fastest, so that figures taken in order of arrival would come out
    // wrong.
    for (int ms = 100; ms >= 1; --ms) trips.add(ms);
    EXPECT_EQ(trips.count(), 100u);
    EXPECT_EQ(trips.min(), 1);
    EXPECT_EQ(trips.max(), 100);
    EXPECT_DOUBLE_EQ(*trips.mean(), 50.5);
    EXPECT_EQ(trips.percentile(50), 50);
    EXPECT_EQ(trips.percentile(99), 99);
    EXPECT_EQ(trips.percentile(100), 100);

    hwsq::RoundTrips five;
    // In order these are 0.1, 0.15, 0.2, 0.3 and 250.4. The median's rank is 2.5 rounded up, the
    // third value; the 99th percentile's is 4.95 rounded up, the fifth.
    for (double ms : {0.2, 0.1, 250.4, 0.3, 0.15}) five.add(ms);
    EXPECT_DOUBLE_EQ(*five.percentile(50), 0.2);
    EXPECT_DOUBLE_EQ(*five.percentile(99), 250.4);  // of five, the slowest
}

// A series until interrupted: its figures keep memory bounded, within 0.1 % of the exact ones.
TEST(HwsqRoundTrips, ALongSeriesKeepsBoundedMemoryAndCloseFigures) {
    hwsq::RoundTrips trips;
    std::vector<double> all;
    // Two million distinct round trips from 0.1 ms to some 4000 s.
    for (int i = 0; i < 2000000; ++i) {
        // Each value is larger than the one before, so the plain list is already sorted and can be
        // indexed by rank below.
        const double ms = 0.1 * std::pow(1.0000055, i);
        trips.add(ms);
        all.push_back(ms);
    }
    EXPECT_LT(trips.buckets(), 60000u);
    for (unsigned percent : {10u, 50u, 90u, 99u}) {
        // Adding 99 before dividing rounds the rank up, and taking 1 off turns it into an index:
        // for 50 percent of 2000000 values the rank is 1000000 and the index 999999.
        const double exact = all[(percent * all.size() + 99) / 100 - 1];
        // The extra 0.001 ms leaves room for rounding at the smallest values, where 0.1 % is
        // almost nothing.
        EXPECT_NEAR(*trips.percentile(percent), exact, exact * 0.001 + 0.001) << percent;
    }
}

}  // namespace
