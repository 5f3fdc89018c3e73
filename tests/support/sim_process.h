// Runs the simulator, hws-sim, as a child process of a test.
#ifndef HWS_TEST_SIM_PROCESS_H
#define HWS_TEST_SIM_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace hwstest {

class SimProcess {
  public:
    // Starts hws-sim with `args` and waits, up to a minute, for its line "hws-sim: listening
    // on ADDR:PORT". Its standard error goes to the file `log_path`, or stays this process's
    // when empty. Throws std::runtime_error when it exits or stays silent instead. It is
    // killed when the thread that started it ends, so that a crashed test leaves none behind.
    explicit SimProcess(const std::vector<std::string>& args = {},
                        const std::string& log_path = "");
    // Kills it if it still runs.
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // "127.0.0.1:8877", as it printed it.
    const std::string& address() const { return address_; }
    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }

    // Sends `signal` and waits for the exit: its exit status, or 128 + the signal that ended
    // it. Kills it if it has not ended within a minute.
    int stop(int signal = SIGTERM);
    // Waits up to `seconds` for it to exit by itself; as stop(), or -1 while it still runs.
    int wait(int seconds = 60);

    // The hws-sim binary: $HWS_SIM when set, else the one built with the tests.
    static std::string binary();

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int status_ = -1;
    std::string address_;
    unsigned short port_ = 0;
};

struct SimRun {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Runs hws-sim with `args` until it exits (killed after `seconds`), for options and
// configurations that it refuses at start.
SimRun runSim(const std::vector<std::string>& args, int seconds = 60);

// A private directory under $TMPDIR or /tmp, removed with its files.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Writes `content` to the file `name` in it; returns its path.
    std::string write(const std::string& name, const std::string& content) const;
    // The content of the file `name` in it, empty when there is none.
    std::string read(const std::string& name) const;

  private:
    std::string dir_;
};

}  // namespace hwstest

#endif  // HWS_TEST_SIM_PROCESS_H
