// The trace stand-in: line format, escaping, data block, destination, errno kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Quillet.h"
#include "trace_capture.h"

namespace {

// The facility takes its texts as char*, reading them only.
__attribute__((format_arg(1))) char* c(const char* text) {
    // The cast holds only while the callee does not write, as writing to a string literal is
    // undefined. The format_arg attribute lets the compiler go on checking a format string that is
    // passed through here.
    return const_cast<char*>(text);
}

timeval stamp() {
    timeval tv{};
    tv.tv_sec = 1798542389;  // 2026-12-29T11:06:29Z
    // A small value, so that the expected .000042 shows the padding to six digits.
    tv.tv_usec = 42;
    return tv;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(Trace, LineFormatWithEscapingAndData) {
    Quillet q;
    // The zero at the front shows that the block is taken by its length, 3, and not as a C string.
    const unsigned char data[] = {0x00, 0xab, 0x0f};
    hwstest::TraceCapture capture;
    q.Trace(128, 3, c(""), loc_id_t(), 0, c("Frame_Ucode"), c("src/x.cpp"), c("1.5.2.5"), 77,
            c("hostA"), 0, stamp(), 0, 3, reinterpret_cast<char*>(const_cast<unsigned char*>(data)),
            c("corr=%s n=%d"), c("Hw\n\x01:"), 5);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].line,
              "2026-12-29T11:06:29.000042Z Frame_Ucode hostA src/x.cpp:77 type=3 | "
              "corr=Hw\\x0a\\x01: n=5 | data[3]=00ab0f");
}

TEST(Trace, RecordWithoutDataHasNoDataPart) {
    Quillet q;
    hwstest::TraceCapture capture;
    q.Trace(128, 1, c(""), loc_id_t(), 0, c("Frame_Ucode"), c("f.cpp"), c("1.5.2.5"), 1, c("h"), 0,
            stamp(), 0, 0, nullptr, c("plain"));
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].line,
              "2026-12-29T11:06:29.000042Z Frame_Ucode h f.cpp:1 type=1 | plain");
}

TEST(Trace, AppendsToTheConfiguredFileWithMode0640AndKeepsErrno) {
    // An array and not a pointer to a literal, because mkdtemp overwrites the X characters in
    // place.
    char dir_template[] = "/tmp/quillet-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string path = std::string(dir_template) + "/trace.log";
    setenv("QUILLET_TRACE_FILE", path.c_str(), 1);
    // With no mask the mode seen later is the one the file was created with. Under a mask of 027,
    // a file created with 0666 would also show 0640. The mask belongs to the whole process, so it
    // is put back after the loop.
    const mode_t old_mask = umask(0);
    Quillet q;
    // Two records, so that a second open which truncated the file would show as a missing first
    // line.
    for (int i = 0; i < 2; ++i) {
        errno = ENOTCONN;
        q.Trace(128, 1, c(""), loc_id_t(), 0, c("Frame_Ucode"), c("f.cpp"), c("1.5.2.5"), 9, c("h"),
                0, stamp(), 0, 0, nullptr, c("record %d"), i);
        EXPECT_EQ(errno, ENOTCONN);
    }
    umask(old_mask);
    unsetenv("QUILLET_TRACE_FILE");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(readFile(path),
              "2026-12-29T11:06:29.000042Z Frame_Ucode h f.cpp:9 type=1 | record 0\n"
              "2026-12-29T11:06:29.000042Z Frame_Ucode h f.cpp:9 type=1 | record 1\n");
    unlink(path.c_str());
    // Comes after the unlink because rmdir removes only an empty directory.
    rmdir(dir_template);
}

TEST(Trace, UnwritableDestinationDoesNotDisturbTheCaller) {
    // A file that cannot be opened falls back to standard error; a standard error that is a
    // pipe nobody reads any more must not raise SIGPIPE in the caller.
    setenv("QUILLET_TRACE_FILE", "/nonexistent-dir/trace.log", 1);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const int saved_stderr = dup(STDERR_FILENO);
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDERR_FILENO);
    // Leaves standard error as the pipe's only write end; with the read end closed too, a write to
    // it fails with EPIPE.
    close(pipe_fds[1]);
    Quillet q;
    errno = EAGAIN;
    const int rc = q.Trace(128, 1, c(""), loc_id_t(), 0, c("Frame_Ucode"), c("f.cpp"), c("1.5.2.5"),
                           9, c("h"), 0, stamp(), 0, 0, nullptr, c("lost"));
    // Saved at once, since the calls that restore standard error may change errno. The checks wait
    // until it is restored, so that a failure can be reported.
    const int after = errno;
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    unsetenv("QUILLET_TRACE_FILE");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(after, EAGAIN);
}

}  // namespace
