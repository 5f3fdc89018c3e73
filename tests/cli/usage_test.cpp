// hwsq as a user runs it, where no hardware server is needed: usage errors, help, explain and
// the query list. A usage error is found before any connection is tried.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "hwskit/names.h"
#include "hwsq_process.h"

namespace {

using hwstest::HwsqInput;
using hwstest::runHwsq;
using Args = std::vector<std::string>;

// One row is one run of hwsq. A row lists its arguments and a piece of the message expected, so a
// new refusal is covered by adding a row and no code.
struct UsageCase {
    Args args;
    // Searched for as a substring of standard error, so a row may give just the argument's name or
    // the whole line. The rows ending in "see hwsq ... --help" also pin which help page the
    // message points at.
    const char* names;  // what the message has to name
    // Needed only where an argument is "-", which takes the bytes from standard input. Those rows
    // send one byte more than the limit they name: 65536 against 65535, and 65512 against 65511
    // for the newer form. The default lets all other rows leave it out.
    std::string stdin_bytes = {};
};

TEST(HwsqUsage, BadArgumentsExitTwoNamingTheArgument) {
    // Many numeric rows sit one step past an edge: 256 for a value of one byte, 4294967296 (2 to
    // the 32nd) for an unsigned 32-bit one, -2147483649 for a signed one. "010" is refused
    // outright, so it can be read neither as 10 nor as octal 8. In "--timeout -1" and "--timeout
    // -x" the word after the option is taken as its value despite the dash, and the message quotes
    // it.
    const UsageCase cases[] = {
        {{}, "a subcommand is required"},
        {{"frobnicate"}, "'frobnicate' is not a subcommand"},
        // The values of the global options are skipped to find the word taken for a subcommand.
        {{"--repeat", "3", "nosuch"}, "hwsq: 'nosuch' is not a subcommand"},
        {{"--repeat", "3", "--interval", "1", "--timeout", "2", "nosuch"},
         "hwsq: 'nosuch' is not a subcommand"},
        {{"--connect", "127.0.0.1:1", "--repeat=3", "nosuch"},
         "hwsq: 'nosuch' is not a subcommand"},
        {{"--frob", "bpas"}, "--frob"},
        {{"--frob"}, "'--frob' is not an option"},
        {{"bpas", "extra"}, "extra"},
        {{"vk-bpas"}, "--cm is required"},
        {{"fsps", "--cm"}, "--cm"},
        {{"fsps", "--cm", "0x1g"}, "--cm: '0x1g' is not a number"},
        {{"fsps", "--cm", "010"}, "--cm: '010' has a leading zero"},
        {{"vk-bpas", "--cm", "4294967296"}, "--cm: '4294967296' is out of range"},
        {{"vk-bpas", "--cm", "1", "--cm", "2"}, "--cm"},
        {{"query"}, "query NAME or the three codes"},
        {{"query", "nosuch"}, "unknown query name 'nosuch'"},
        {{"query", "1", "2"}, "not 2 arguments"},
        {{"query", "1", "2", "256"}, "FAIL: '256' is out of range"},
        {{"query", "--list", "version"}, "--list"},
        {{"query", "version", "--data", "0x0"}, "--data: '0x0' has an odd number"},
        {{"query", "version", "--data", "zz"}, "--data: 'zz' is not hex"},
        {{"query", "version", "--data", "-"},
         "--data: more than 65535 bytes, the most a query can carry",
         std::string(65536, 'x')},
        {{"passthru", "0a"}, "--port is required"},
        {{"passthru", "--port", "1"}, "DATA is required"},
        {{"passthru", "--port", "-1", "0a"}, "--port"},
        {{"passthru", "--port", "1", "--cage", "256", "0a"}, "--cage: '256' is out of range"},
        {{"passthru", "--port", "1", "--newer", "--cage", "2", "0a"}, "--cage"},
        {{"passthru", "--port", "1", "--newer", "--no-data", "0a"}, "--no-data"},
        {{"passthru", "--port", "1", "--dca", "0a"}, "--dca requires --newer"},
        {{"passthru", "--port", "1", "0a", "0g"}, "DATA: '0g' is not hex"},
        {{"passthru", "--port", "1", "0a", "-"}, "DATA: '-' must be the only data argument"},
        {{"passthru", "--port", "1", "@/nonexistent/cmd"}, "DATA: cannot read '/nonexistent/cmd'"},
        {{"passthru", "--port", "1", "--newer", "-"},
         "DATA: more than 65511 bytes, the most the newer form can carry",
         std::string(65512, 'x')},
        {{"passthru", "--port", "1", "-"},
         "DATA: more than 65535 bytes, the most the older form can carry",
         std::string(65536, 'x')},
        {{"--timeout", "0", "bpas"}, "--timeout"},
        {{"--timeout", "soon", "bpas"}, "--timeout"},
        {{"explain"}, "CODE is required"},
        {{"explain", "HS_NO_SUCH_CODE"}, "CODE: 'HS_NO_SUCH_CODE' is not a number"},
        {{"explain", "nosuch"}, "nor a code's name such as HS_BAD_VPORT"},
        {{"explain", "-2147483649"}, "CODE: '-2147483649' is out of range"},
        {{"--timeout", "nan", "bpas"}, "--timeout: 'nan' is not a number of seconds"},
        {{"--timeout", "inf", "bpas"}, "--timeout: 'inf' is not a number"},
        {{"--timeout", " 2", "bpas"}, "--timeout: ' 2' is not a number"},
        {{"--timeout", "abc", "bpas"}, "--timeout: 'abc' is not a number"},
        {{"--timeout", "-1", "bpas"}, "--timeout: '-1' must be 0.001 seconds or more"},
        {{"--timeout", "-x", "bpas"}, "--timeout: '-x' is not a number of seconds"},
        {{"passthru", "--port", "-1", "01"}, "--port: '-1' must be 0 or more"},
        {{"--timeout", "0", "bpas"}, "--timeout: '0' is out of range"},
        {{"passthru", "--port", "0x0101", ""}, "DATA: no bytes given"},
        {{"passthru", "--port", "0x0101", " "}, "DATA: no bytes given"},
        {{"passthru", "--port", "0x0101", ","}, "DATA: no bytes given"},
        {{"passthru", "--port", "0x0101", "@/"}, "DATA: cannot read '/': Is a directory"},
        {{"passthru", "--port", "0x0101", "@/dev/zero"},
         "DATA: more than 65535 bytes, the most the older form can carry"},
        {{"query", "version", "--data", "@/dev/zero"}, "--data: more than 65535 bytes"},
        {{"query", "version", "--data", "a", "--data", "b"}, "--data: given 2 times, at most once"},
        {{"query", "--list", "--data", "01"}, "--list excludes --data"},
        {{"bpas", "--", "--json"}, "'--json' is not expected: bpas takes no arguments"},
        // The command-line parser's own refusals, in hwsq's words.
        {{"bpas", "--cm", "1"}, "hwsq: '--cm 1' is not expected here; see hwsq bpas --help"},
        {{"--timeout"}, "hwsq: --timeout: the value SECONDS is missing; see hwsq --help"},
        {{"vk-bpas", "--cm"}, "hwsq: --cm: the value N is missing; see hwsq vk-bpas --help"},
        // A flag is given or not; a value after it is refused.
        {{"passthru", "--port", "1", "--no-data=x", "01"},
         "hwsq: --no-data: takes no value; see hwsq passthru --help"},
        {{"--json=2", "bpas"}, "hwsq: --json: takes no value; see hwsq --help"},
        {{"--latency=yes", "bpas"}, "hwsq: --latency: takes no value; see hwsq --help"},
        {{"--verbose=0", "bpas"}, "hwsq: --verbose: takes no value; see hwsq --help"},
        {{"passthru", "--port", "1", "--newer=1", "01"},
         "hwsq: --newer: takes no value; see hwsq passthru --help"},
        // A global option's error points at hwsq's own help, where the subcommand's is not.
        {{"--raw", "--text", "bpas"}, "hwsq: --raw excludes --text; see hwsq --help"},
        {{"--interval", "1", "bpas"}, "hwsq: --interval requires --repeat; see hwsq --help"},
        {{"--depth", "4", "bpas"}, "hwsq: --depth requires --repeat; see hwsq --help"},
        {{"--repeat", "4", "--depth", "4", "bpas"},
         "--depth: goes with --connect (a batch goes through hwsclient::Client)"},
        {{"--connect", "127.0.0.1:9", "--repeat", "4", "--depth", "0", "bpas"},
         "--depth: '0' must be 1 or more"},
        {{"--connect", "127.0.0.1:9", "--repeat", "0", "--depth", "2", "bpas"},
         "--depth: the exchanges go as one batch of --repeat N, not with --repeat 0"},
        {{"-q", "--verbose", "bpas"}, "excludes --quiet; see hwsq --help"},
        {{"--timeout", "0", "bpas"}, "hwsq: --timeout: '0' is out of range"},
        {{"bpas", "--timeout", "0"}, "; see hwsq --help"},
        {{"--wait", "0", "bpas"}, "hwsq: --wait: '0' is out of range"},
        {{"--wait", "x", "bpas"}, "; see hwsq --help"},
        {{"--connect", "[::1", "bpas"}, "'[::1' has no closing bracket; give HOST or HOST:PORT"},
        {{"--repeat", "-1", "bpas"},
         "hwsq: --repeat: '-1' must be a count of 0 or more (0: until interrupted); see hwsq "
         "--help"},
        {{"--repeat", "many", "bpas"}, "--repeat: 'many' must be a count of 0 or more"},
        {{"--repeat", "4294967296", "bpas"}, "--repeat: '4294967296' is out of range"},
        {{"explain", "1", "2"}, "hwsq: '2' is not expected here; see hwsq explain --help"},
    };
    for (const UsageCase& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args) shown += " " + arg;
        // Every argument brings its own leading space, so this reads as the command line typed.
        // The arguments are not quoted, which is enough for a trace: an empty or blank one shows
        // only as extra spaces.
        SCOPED_TRACE("hwsq" + shown);
        const auto run = runHwsq(c.args, HwsqInput{c.stdin_bytes, {}, false});
        EXPECT_EQ(run.status, 2);
        // Holds for the rows with "--json=2" and with "--json" after "--" too: neither turns JSON
        // on, so their errors stay text on standard error.
        EXPECT_EQ(run.out, "");
        // rfind with position 0 can match only at the very start, which makes it a prefix test
        // that does not scan the rest.
        EXPECT_EQ(run.err.rfind("hwsq: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.names), std::string::npos) << run.err;
        // Together with the prefix check this makes the message exactly one line: a usage text
        // printed after the error, or a missing final newline, would fail here.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

TEST(HwsqUsage, AnEndlessInputIsRefusedWithBoundedMemory) {
    // 1 GB of zeros through a pipe: refused at the limit, not read to the end (head then
    // ends on the closed pipe).
    const std::string command =
        "head -c 1G /dev/zero | " + std::string(HWSQ_PATH) + " passthru --port 1 - 2>/dev/null";
    // The shell reports the status of the last command in a pipeline, here hwsq, so head dying on
    // the closed pipe does not show. system() returns a wait status, from which WEXITSTATUS takes
    // the exit code.
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 2);
    rusage usage{};
    // RUSAGE_CHILDREN covers children that have ended and been waited for, and their own
    // waited-for children, which is how hwsq below the shell is counted. The peak is that of the
    // largest single process, not a sum, so earlier runs started by this test process are held to
    // the bound too.
    getrusage(RUSAGE_CHILDREN, &usage);
    // Linux gives ru_maxrss in kilobytes, so the bound is 65536 kB, or 64 MiB: a sixteenth of the
    // 1 GiB offered, which a program that stored its whole input would exceed.
    EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "kilobytes at most in hwsq";
}

TEST(HwsqUsage, OutputThatCannotBeWrittenExitsFive) {
    // Each element is spelled Args{...} because a loop over a bare braced list has to deduce one
    // common element type, which nested braces alone do not give.
    for (const Args& args : {Args{"query", "--list"}, Args{"explain", "1003"}, Args{"--help"},
                             Args{"--version"}, Args{"--json", "query", "--list"}}) {
        std::string shown;
        for (const std::string& arg : args) shown += " " + arg;
        SCOPED_TRACE(shown);
        // Here the joined arguments are run by a shell, unlike in runHwsq's argument list, so a
        // case added above must not hold spaces or characters special to the shell. Writes to
        // /dev/full fail with "no space left"; with buffered output that may show only at the
        // flush, so short outputs are worth trying as well as long ones.
        std::string command = std::string(HWSQ_PATH) + shown + " > /dev/full 2>/dev/null";
        EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 5);
    }
}

TEST(HwsqUsage, VersionNamesTheProgram) {
    const auto run = runHwsq({"--version"});
    EXPECT_EQ(run.status, 0);
    // Only the program's name and the space after it are fixed, so the test does not change with
    // the version number.
    EXPECT_EQ(run.out.rfind("hwsq ", 0), 0u) << run.out;
}

TEST(HwsqUsage, WithJsonAUsageErrorIsAnObjectOnStandardOutput) {
    // The cases fail at different stages: an unknown query name, no subcommand, a bad value with
    // --json after the subcommand, an unknown option, two options that exclude each other. The
    // byte 0xff is not valid UTF-8, and a JSON text must not carry it raw: the parse below would
    // throw on it.
    for (const Args& args :
         {Args{"--json", "query", "nosuch"}, Args{"--json"}, Args{"fsps", "--json", "--cm", "x"},
          Args{"--json", "--bogus"}, Args{"--json", "--raw", "bpas"},
          Args{"--json", "query", "\xff"}, Args{"--json", "\xff"}}) {
        const auto run = runHwsq(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "");
        const auto report = nlohmann::json::parse(run.out);
        // A usage error ends the run before there is a return code to report, so the field is null
        // and not 0 or some other number.
        EXPECT_TRUE(report["rc"].is_null());
        EXPECT_EQ(report["name"], "USAGE");
        EXPECT_EQ(report["exit"], 2);
        EXPECT_FALSE(report["message"].get<std::string>().empty());
    }
}

TEST(HwsqUsage, EverySubcommandHasHelp) {
    for (const char* sub : {"bpas", "vk-bpas", "fsps", "query", "passthru", "explain"}) {
        SCOPED_TRACE(sub);
        // vk-bpas and passthru have required options, missing here: asking for help has to win
        // over the error for leaving them out.
        const auto run = runHwsq({sub, "--help"});
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find(std::string("Usage: hwsq ") + sub), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Exit status:"), std::string::npos);
    }
    const auto top = runHwsq({"--help"});
    EXPECT_EQ(top.status, 0);
    // The two spaces before and the one after keep names apart: "  bpas " does not match inside "
    // vk-bpas ". This list and the one above are written by hand, so a new subcommand has to be
    // added to both.
    for (const char* sub : {"bpas", "vk-bpas", "fsps", "query", "passthru", "explain"})
        EXPECT_NE(top.out.find(std::string("  ") + sub + " "), std::string::npos) << sub;
}

TEST(HwsqExplain, PrintsCodeNameAndAdviceForAnyCode) {
    // One code can be given in several forms. 0x3eb is 3*256 + 14*16 + 11 = 1003, and names are
    // matched in either case. 0xF0000001 is 4026531841, which as a signed 32-bit number is
    // 4026531841 - 4294967296 = -268435455, so the hexadecimal and the negative decimal form give
    // the same line. A code without a name, 4242, is still answered as UNKNOWN with status 0.
    const struct {
        Args args;
        // The start of the output, not all of it: most rows stop after the name, leaving the
        // advice free to be reworded.
        const char* line;
    } cases[] = {
        {{"explain", "1201"},
         "1201 HWS_RC_NO_CONNECTION: no hardware server is listening on localhost:8877; is it "
         "running?\n"},
        {{"explain", "1003"}, "1003 HS_BAD_VPORT: "},
        {{"explain", "0x3eb"}, "1003 HS_BAD_VPORT: "},
        {{"explain", "hs_bad_vport"}, "1003 HS_BAD_VPORT: "},
        {{"explain", "0xF0000001"}, "-268435455 (0xf0000001) HS_TOO_FEW_PARMS: "},
        {{"explain", "-268435455"}, "-268435455 (0xf0000001) HS_TOO_FEW_PARMS: "},
        {{"explain", "4242"}, "4242 UNKNOWN: "},
        {{"explain", "1206"}, "1206 HWS_RC_TIMED_OUT: the hardware server did not answer in time"},
        {{"explain", "HWS_RC_TIMED_OUT"}, "1206 HWS_RC_TIMED_OUT: "},
    };
    for (const auto& c : cases) {
        // The word after "explain" names the case, so every row needs at least two arguments.
        SCOPED_TRACE(c.args[1]);
        const auto run = runHwsq(c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind(c.line, 0), 0u) << run.out;
        EXPECT_EQ(run.err, "");
    }
    const auto json = runHwsq({"--json", "explain", "1003"});
    EXPECT_EQ(json.status, 0);
    const auto report = nlohmann::json::parse(json.out);
    EXPECT_EQ(report["rc"], 1003);
    EXPECT_EQ(report["name"], "HS_BAD_VPORT");
    EXPECT_EQ(report["exit"], 0);        // explain's own status, as it exits
    EXPECT_EQ(report["exits_with"], 4);  // the status a command ending with this code exits with
}

TEST(HwsqQueryList, ListsTheNamedTriplesInTextAndJson) {
    const auto text = runHwsq({"query", "--list"});
    EXPECT_EQ(text.status, 0);
    // The newline in front ties the match to the start of a line, so some line has to come before
    // this row. The spaces are matched exactly: a change of column width fails here.
    EXPECT_NE(text.out.find("\nversion           29       30      31\n"), std::string::npos)
        << text.out;
    const auto json = runHwsq({"query", "--list", "--json"});
    EXPECT_EQ(json.status, 0);
    // Stored by value, since operator[] returns a reference into the parsed document, a temporary
    // that is gone at the end of this statement.
    const auto list = nlohmann::json::parse(json.out)["queries"];
    // The size is checked against the library's own table because the loop below would pass on an
    // empty or shortened list.
    EXPECT_EQ(list.size(), hwskit::queryTriples().size());
    for (const auto& query : list) {
        SCOPED_TRACE(query.dump());
        // The three codes of a query are consecutive: for version the request is 29, the response
        // 30 and the failure 31.
        EXPECT_EQ(query["response"], query["request"].get<int>() + 1);
        EXPECT_EQ(query["failure"], query["request"].get<int>() + 2);
        // Looks for the name at the start of a line with a space after it, so a name that merely
        // begins another one does not count as listed.
        EXPECT_NE(text.out.find("\n" + query["name"].get<std::string>() + " "), std::string::npos);
    }
}

}  // namespace
