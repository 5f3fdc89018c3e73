// hwsclient._native: hwsclient::Client for Python. Every call waits with the GIL released,
// so that threads with a Client each run at once; a failure is raised as the package's
// exception for its code (hwsclient._error builds it).
#include <Python.h>
#include <fcntl.h>
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hs_constants.h"
#include "hwsclient/client.h"
#include "hwsclient/engine.h"
#include "hwsclient_version.h"

namespace py = pybind11;

namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// # takes its argument as written, so HWS_VERSION_TEXT passes each part on through a second macro,
// and the part is replaced by its value on the way: 1, 2 and 3 become "1" "." "2" "." "3", which
// the compiler joins to "1.2.3".
#define HWS_STRING(x) #x
#define HWS_VERSION_TEXT(major, minor, patch) \
    HWS_STRING(major) "." HWS_STRING(minor) "." HWS_STRING(patch)

// Text that the library wrote (messages may quote what a server sent), never refused.
py::str text(const std::string& bytes) {
    // The decoder returns a new reference, so steal takes it over without counting it again.
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

// The facts of an error about an answer, as keyword arguments of hwsclient._error: the
// rejected header field with the values received and expected (the correlator's as bytes),
// and the request answered.
py::dict facts(const hwsclient::Error& error) {
    py::dict facts;
    const hwsclient::Rejection rejection = error.rejection();
    if (rejection.field != hwsclient::Field::none) {
        facts["field"] = hwsclient::fieldName(rejection.field);
        if (rejection.field == hwsclient::Field::correlator) {
            // The parameter is a reference to an array, not a pointer, so sizeof field is the 15
            // bytes of the field. Zero bytes within it are kept, since the length is passed.
            const auto bytes = [](const std::uint8_t(&field)[15]) {
                return py::bytes(reinterpret_cast<const char*>(field), sizeof field);
            };
            facts["received"] = bytes(rejection.received_correlator);
            facts["expected"] = bytes(rejection.expected_correlator);
        } else {
            facts["received"] = rejection.received;
            facts["expected"] = rejection.expected;
        }
    }
    const hwsclient::SentRequest request = error.request();
    if (*request.method != '\0')
        facts["request"] = py::make_tuple(request.method, request.port, request.minor);
    return facts;
}

// The package's exception for `error`, not raised: hwsclient._error(code, message, **facts)
// makes it.
py::object exception(const hwsclient::Error& error) {
    // A failure answer's return code is the server's unsigned 32-bit value.
    const auto code = static_cast<std::uint32_t>(error.code());
    // Looked up at each failure; once the package is imported, Python answers from its module
    // table. This runs Python code, so the GIL must be held.
    return py::module_::import("hwsclient")
        .attr("_error")(code, text(error.message()), **facts(error));
}

// Raises the package's exception for `error`.
[[noreturn]] void raise(const hwsclient::Error& error) {
    // The leading :: reaches the function, which the local variable of the same name hides.
    const py::object exception = ::exception(error);
    // The error is set in the interpreter with the object's own type as its class;
    // error_already_set then picks it up and carries it through the C++ frames to pybind11.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

// Unwraps a result: its value is moved out, or its error raised in Python. It must run with the
// GIL held, so the callers here apply it after call or the connecting lambda has returned and
// taken the GIL back.
template <class T>
T take(hwsclient::Result<T>&& result) {
    if (!result)
        raise(result.error());
    return std::move(result).value();
}

py::bytes asBytes(const Bytes& data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// An integer argument within [0, max], or ValueError naming the argument; a bool is no
// number here (TypeError).
template <class T>
T bounded(const py::int_& value, const char* name, unsigned long long max) {
    if (PyBool_Check(value.ptr()))
        throw py::type_error(std::string(name) + " must be an integer, not bool");
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw py::error_already_set();
    if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) > max)
        throw py::value_error(std::string(name) + " must be in range(0, " +
                              std::to_string(max + 1) + "), not " +
                              py::repr(value).cast<std::string>());
    return static_cast<T>(v);
}

// Seconds (a number, not a bool) as the library's milliseconds, rounded up so that no
// positive wait becomes none. None, and a wait too long to count in milliseconds, is the
// library's no limit.
milliseconds duration(const py::object& value, const char* name) {
    if (value.is_none())
        return milliseconds::max();
    if (PyBool_Check(value.ptr()) || !PyNumber_Check(value.ptr()))
        throw py::type_error(std::string(name) + " must be a number of seconds or None, not " +
                             Py_TYPE(value.ptr())->tp_name);
    const std::optional<double> seconds = value.cast<double>();
    if (!(*seconds > 0))
        throw py::value_error(std::string(name) +
                              " must be a positive number of seconds or None, not " +
                              py::repr(py::float_(*seconds)).cast<std::string>());
    const double ms = std::ceil(*seconds * 1000);
    if (ms >= static_cast<double>(milliseconds::max().count()))
        return milliseconds::max();
    return milliseconds(static_cast<milliseconds::rep>(ms));
}

// As seconds, or None for no limit.
py::object seconds(milliseconds duration) {
    // The inverse of duration, up to its rounding: 0.0015 set is read back as 0.002.
    if (duration == milliseconds::max())
        return py::none();
    return py::float_(static_cast<double>(duration.count()) / 1000);
}

// The bytes of a bytes-like object (bytes, bytearray, a contiguous memoryview), held for the
// duration of a call: a bytearray cannot be resized meanwhile.
class View {
  public:
    explicit View(const py::object& object) {
        // PyBUF_SIMPLE asks for one plain run of bytes and does not demand that it be writable.
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            // The interpreter's own error is dropped in favour of the one below. Since the
            // constructor throws, the destructor does not run and the view that was not obtained
            // is not released.
            PyErr_Clear();
            throw py::type_error(
                "data must be a bytes-like object (bytes, bytearray or a "
                "contiguous memoryview), not " +
                std::string(Py_TYPE(object.ptr())->tp_name));
        }
    }
    // Needs the GIL, so a View must outlive the unlocked stretch and not end within it.
    ~View() { PyBuffer_Release(&view_); }
    // A copy would release the same buffer twice.
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

  private:
    Py_buffer view_{};
};

// A pass-through's answer as the package's PassThruReply.
py::object passThruReply(int status, const Bytes& data) {
    return py::module_::import("hwsclient").attr("PassThruReply")(status, asBytes(data));
}

// The pass-through command of Client.pass_through's arguments.
hwsclient::PassThru passThruCommand(const py::int_& port, const py::object& data,
                                    const py::int_& cage, bool data_expected, bool newer,
                                    bool dca) {
    // Both ways into a pass-through, PyClient::passThrough and Request.pass_through, come through
    // here and so refuse the same values with the same texts.
    hwsclient::PassThru command;
    command.port = bounded<std::uint32_t>(port, "port", 0xFFFFFFFFu);
    command.cage = bounded<std::uint8_t>(cage, "cage", 255);
    command.data_expected = data_expected;
    command.newer = newer;
    command.dca = dca;
    const View bytes(data);
    // Copied, so the command no longer depends on the caller's object once the View ends at the
    // return.
    command.command.assign(bytes.data(), bytes.data() + bytes.size());
    return command;
}

// One call as a value, for Client.pipeline: its arguments checked as the Client's method of
// the same name checks them, and `method` to show it.
struct PyRequest {
    // Copied into the batch by pipeline, which also reads its pass_through to choose the form of
    // the reply.
    hwsclient::Request request;
    std::string method;
};

// The named queries of the one list, hs_codes.def, as hwsq names them: lower case, with
// dashes for underscores (GLOBAL_IPS is "global-ips").
struct NamedQuery {
    std::string name;
    std::uint8_t request, response, failure;
};

const std::vector<NamedQuery>& namedQueries() {
    static const std::vector<NamedQuery> queries = [] {
        std::vector<NamedQuery> list{
#define HS_QUERY_TRIPLE(part) \
    {#part, QUERY_##part##_REQUEST, QUERY_##part##_RESPONSE, QUERY_##part##_FAILURE},
#include "hs_codes.def"
        };
        for (NamedQuery& query : list)
            for (char& ch : query.name)
                ch = ch == '_' ? '-'
                               : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return list;
    }();
    return queries;
}

// The query that `name` names, in any case, with "_" or "-", with or without "query-"; or
// ValueError.
const NamedQuery& queryNamed(const std::string& name) {
    std::string wanted;
    for (const unsigned char ch : name)
        wanted.push_back(ch == '_' ? '-' : static_cast<char>(std::tolower(ch)));
    if (wanted.rfind("query-", 0) == 0)
        wanted.erase(0, 6);
    for (const NamedQuery& query : namedQueries())
        if (query.name == wanted)
            return query;
    throw py::value_error("unknown query name " + py::repr(py::str(name)).cast<std::string>() +
                          "; hwsclient.QUERIES holds the names");
}
// Ctrl-C in a call of the main thread. While the call waits, SIGINT's handler (the
// interpreter's, which notes the signal for the Python handler) is wrapped by one that also
// interrupts the call; once the call is back, the interpreter runs the Python handler
// (KeyboardInterrupt by default) and what it raises is raised in place of the call's result.
struct sigaction wrapped;
std::atomic<hwsclient::Client*> waiting{nullptr};
std::atomic<int> interrupting{0};
unsigned long main_thread = 0;

void onInterrupt(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    if ((wrapped.sa_flags & SA_SIGINFO) != 0)
        wrapped.sa_sigaction(signal, info, context);
    else
        wrapped.sa_handler(signal);
    ++interrupting;
    if (hwsclient::Client* client = waiting.load())
        client->interrupt();
    --interrupting;
    errno = saved;
}

bool ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onInterrupt;
}

// For its lifetime, on the main thread, SIGINT interrupts `client`'s call, where SIGINT has a
// handler to wrap (neither the default action nor ignored).
class Interruptible {
  public:
    explicit Interruptible(hwsclient::Client& client) {
        struct sigaction current;
        if (PyThread_get_thread_ident() != main_thread || sigaction(SIGINT, nullptr, &current) != 0)
            return;
        if (!ours(current)) {
            if ((current.sa_flags & SA_SIGINFO) == 0 &&
                (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
                return;
            wrapped = current;
            struct sigaction wrapper = current;
            wrapper.sa_flags |= SA_SIGINFO;
            wrapper.sa_sigaction = onInterrupt;
            if (sigaction(SIGINT, &wrapper, nullptr) != 0)
                return;
        }
        waiting.store(&client);
        armed_ = true;
    }
    ~Interruptible() {
        if (!armed_)
            return;
        waiting.store(nullptr);
        // A handler on another thread that has taken the pointer is done with it first.
        while (interrupting.load() > 0) {
        }
    }
    Interruptible(const Interruptible&) = delete;
    Interruptible& operator=(const Interruptible&) = delete;

  private:
    bool armed_ = false;
};

// What the handler of SIGINT raised, if anything, once a call of the main thread is back.
void raiseSignalled() {
    if (PyErr_CheckSignals() != 0)
        throw py::error_already_set();
}

class PyClient;

// The Clients alive, so that a fork's child closes those it inherits (fork() runs the
// registry's handlers, which hold its lock across the fork). Each process counts the forks
// that made it: a Client opened before the last of them belongs to an ancestor.
std::mutex registry_mutex;
std::set<PyClient*> registry;
std::atomic<unsigned> forks{0};

void forkedChild();

// One Client. Calls from several threads take turns on it; a call's deadline runs from its
// turn. The connection is made in the constructor and closed by close() or the collector.
class PyClient {
  public:
    PyClient(std::string host, const py::int_& port, const py::object& timeout,
             const py::object& connect_timeout)
        : host_(std::move(host)),
          port_(bounded<std::uint16_t>(port, "port", 65535)),
          timeout_(duration(timeout, "timeout").count()),
          connect_timeout_(duration(connect_timeout, "connect_timeout")) {
        if (host_.find('\0') != std::string::npos)
            throw py::value_error("host must not hold a NUL character, not " +
                                  py::repr(py::str(host_)).cast<std::string>());
        hwsclient::Options options;
        options.host = host_;
        options.port = port_;
        options.timeout = milliseconds(timeout_.load());
        options.connect_timeout = connect_timeout_;
        hwsclient::Result<hwsclient::Client> connected = [&] {
            py::gil_scoped_release unlocked;
            return hwsclient::Client::connect(options);
        }();
        client_.emplace(take(std::move(connected)));
        open_ = true;
        const std::lock_guard<std::mutex> hold(registry_mutex);
        registry.insert(this);
    }
    ~PyClient() {
        const std::lock_guard<std::mutex> hold(registry_mutex);
        registry.erase(this);
    }
    PyClient(const PyClient&) = delete;
    PyClient& operator=(const PyClient&) = delete;

    // In a fork's child, with every other thread gone and the registry's lock held: the
    // inherited connection is the parent's, never to be used here. Its descriptor is turned
    // into one of /dev/null, so that the parent's socket is let go at once and its number
    // stays this Client's to close; the turn's lock may be held by a thread that is gone, and
    // is never taken again.
    void orphan() noexcept {
        open_ = false;
        const int fd = client_ ? client_->nativeHandle() : -1;
        if (fd < 0)
            return;
        const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (nothing >= 0) {
            dup3(nothing, fd, O_CLOEXEC);
            ::close(nothing);
        }
    }

    py::bytes bpaList() {
        return asBytes(take(call([](hwsclient::Client& c) { return c.bpaList(); })));
    }
    py::bytes vkBpaList(const py::int_& manager) {
        const auto cm = bounded<std::uint32_t>(manager, "connection_manager", 0xFFFFFFFFu);
        return asBytes(take(call([cm](hwsclient::Client& c) { return c.vkBpaList(cm); })));
    }
    py::bytes fspList(const py::int_& manager) {
        const auto cm = bounded<std::uint32_t>(manager, "connection_manager", 0xFFFFFFFFu);
        return asBytes(take(call([cm](hwsclient::Client& c) { return c.fspList(cm); })));
    }
    py::bytes query(const py::int_& request, const py::int_& response, const py::int_& failure,
                    const py::object& data) {
        const auto minors = std::make_tuple(bounded<std::uint8_t>(request, "request", 255),
                                            bounded<std::uint8_t>(response, "response", 255),
                                            bounded<std::uint8_t>(failure, "failure", 255));
        const View bytes(data);
        return asBytes(take(call([&](hwsclient::Client& c) {
            return c.query(std::get<0>(minors), std::get<1>(minors), std::get<2>(minors),
                           bytes.data(), bytes.size());
        })));
    }
    py::bytes queryNamed(const std::string& name, const py::object& data) {
        const NamedQuery& q = ::queryNamed(name);
        return query(q.request, q.response, q.failure, data);
    }
    py::object passThrough(const py::int_& port, const py::object& data, const py::int_& cage,
                           bool data_expected, bool newer, bool dca) {
        const hwsclient::PassThru command =
            passThruCommand(port, data, cage, data_expected, newer, dca);
        hwsclient::PassThruReply reply =
            take(call([&](hwsclient::Client& c) { return c.passThrough(command); }));
        return passThruReply(reply.status, reply.data);
    }

    // The results of `requests` in their order: each the reply its single call returns, or
    // the exception it raises (not raised), or with `raise_on_error` the first such exception
    // raised, its `index` the request's, once every answer is in.
    py::list pipeline(const py::iterable& requests, const py::int_& depth, bool raise_on_error) {
        const auto ahead = bounded<std::size_t>(depth, "depth", PY_SSIZE_T_MAX);
        if (ahead == 0)
            throw py::value_error("depth must be at least 1, not 0");
        std::vector<hwsclient::Request> batch;
        for (const py::handle item : requests) {
            if (!py::isinstance<PyRequest>(item))
                throw py::type_error("requests must be hwsclient.Request values, not " +
                                     std::string(Py_TYPE(item.ptr())->tp_name));
            batch.push_back(item.cast<const PyRequest&>().request);
        }
        std::vector<hwsclient::Result<hwsclient::Reply>> results;
        if (const std::optional<hwsclient::Error> refused = closed()) {
            results.assign(batch.size(), *refused);
        } else {
            py::gil_scoped_release unlocked;
            const std::lock_guard<std::mutex> turn(mutex_);
            if (client_) {
                client_->setTimeout(milliseconds(timeout_.load()));
                const Interruptible interruptible(*client_);
                {
                    const std::lock_guard<std::mutex> hold(spare_mutex_);
                    results.swap(spare_);
                }
                client_->pipeline(batch, ahead, results);
            } else {
                results.assign(batch.size(), closedError());
            }
        }
        raiseSignalled();
        py::list replies;
        py::object first_error;
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (!results[i]) {
                py::object error = exception(results[i].error());
                if (raise_on_error && !first_error) {
                    error.attr("index") = i;
                    if (py::hasattr(error, "add_note"))
                        error.attr("add_note")("request " + std::to_string(i) + " of the batch");
                    first_error = error;
                }
                replies.append(error);
            } else if (batch[i].pass_through) {
                replies.append(passThruReply(results[i].value().status, results[i].value().data));
            } else {
                replies.append(asBytes(results[i].value().data));
            }
        }
        {
            // The batch's buffers are lent to the next batch's answers.
            const std::lock_guard<std::mutex> hold(spare_mutex_);
            spare_.swap(results);
        }
        if (first_error) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(first_error.ptr())),
                            first_error.ptr());
            throw py::error_already_set();
        }
        return replies;
    }

    py::object timeout() const { return seconds(milliseconds(timeout_.load())); }
    void setTimeout(const py::object& seconds) { timeout_ = duration(seconds, "timeout").count(); }
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    py::object connectTimeout() const { return seconds(connect_timeout_); }

    void close() {
        if (inherited())
            return;
        py::gil_scoped_release unlocked;
        const std::lock_guard<std::mutex> turn(mutex_);
        client_.reset();
        open_ = false;
        const std::lock_guard<std::mutex> hold(spare_mutex_);
        spare_ = {};
    }

    // Never waits for a call in progress.
    std::string repr() const {
        // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart
        // from the port's: host ::1 on port 8877 shows as <hwsclient.Client [::1]:8877>, with "
        // closed" before the final > after close.
        const bool literal6 = host_.find(':') != std::string::npos;
        return "<hwsclient.Client " + (literal6 ? "[" + host_ + "]" : host_) + ":" +
               std::to_string(port_) + (open_ ? "" : " closed") + ">";
    }

  private:
    // Runs `method` on the Client without the GIL, in this instance's turn; then raises what
    // a Ctrl-C meanwhile raised.
    template <class Method>
    auto call(Method method) -> decltype(method(std::declval<hwsclient::Client&>())) {
        if (const std::optional<hwsclient::Error> refused = closed())
            return *refused;
        auto result = [&]() -> decltype(method(std::declval<hwsclient::Client&>())) {
            py::gil_scoped_release unlocked;
            const std::lock_guard<std::mutex> turn(mutex_);
            if (!client_)
                return closedError();
            client_->setTimeout(milliseconds(timeout_.load()));
            const Interruptible interruptible(*client_);
            return method(*client_);
        }();
        raiseSignalled();
        return result;
    }

    static hwsclient::Error closedError() {
        return hwsclient::Error(static_cast<int>(hwsclient::Errc::no_connection),
                                "the client is closed");
    }

    // Why no call may start (with the GIL held, before the turn is taken), if one may not:
    // closed, or inherited from the process that forked this one.
    std::optional<hwsclient::Error> closed() const {
        if (inherited())
            return hwsclient::Error(static_cast<int>(hwsclient::Errc::no_connection),
                                    "the client is closed: it was opened by process " +
                                        std::to_string(pid_) + ", before a fork");
        return std::nullopt;
    }

    bool inherited() const { return forks.load() != forks_; }

    const std::string host_;
    const std::uint16_t port_;
    // Set by any thread, taken by the next call.
    std::atomic<milliseconds::rep> timeout_;
    const milliseconds connect_timeout_;
    const unsigned forks_ = forks.load();
    const pid_t pid_ = getpid();
    std::atomic<bool> open_{false};
    std::mutex mutex_;
    std::optional<hwsclient::Client> client_;
    // The last batch's results, whose buffers the next batch's answers reuse; under their own
    // mutex, held only to take or give them back, never while the GIL waits for it.
    std::mutex spare_mutex_;
    std::vector<hwsclient::Result<hwsclient::Reply>> spare_;
};

void forkedChild() {
    forks.fetch_add(1);
    for (PyClient* client : registry) client->orphan();
    registry_mutex.unlock();
}

// hwsclient.aio's connection: hwsclient::Engine for a driver on an asyncio event loop, which
// owns the transport and the timer. Times are the loop's (time.monotonic(), the steady clock);
// a request's bytes, once taken, are the transport's to write. Completions come as
// (ticket, status, data, None) or (ticket, 0, None, the package's exception).
using EngineClock = hwsclient::Engine::Clock;

EngineClock::time_point steadyAt(double seconds) {
    return EngineClock::time_point(
        std::chrono::duration_cast<EngineClock::duration>(std::chrono::duration<double>(seconds)));
}

py::object monotonicSeconds(EngineClock::time_point at) {
    if (at == EngineClock::time_point::max())
        return py::none();
    return py::float_(std::chrono::duration<double>(at.time_since_epoch()).count());
}

hwsclient::Error cancelledError(const char* why) {
    return hwsclient::Error(static_cast<int>(hwsclient::Errc::cancelled), why);
}

class PyEngine {
  public:
    explicit PyEngine(const py::int_& max_in_flight)
        : engine_(bounded<std::size_t>(max_in_flight, "max_in_flight", PY_SSIZE_T_MAX)) {}

    // Queues `request` made at `start`, due within `timeout_ms` (negative: no limit).
    std::uint64_t submit(const PyRequest& request, long long timeout_ms, double start) {
        return engine_.submit(request.request,
                              timeout_ms < 0 ? milliseconds::max() : milliseconds(timeout_ms),
                              steadyAt(start));
    }

    // Every byte there is to write now, taken as written; b"" when none. What is due by now is
    // completed first, so that no request leaves past its deadline.
    py::bytes takeOutput() {
        engine_.tick(EngineClock::now());
        std::string gathered;
        for (;;) {
            const auto [data, size] = engine_.output();
            if (size == 0)
                break;
            if (gathered.empty()) {
                // Most often one stretch: no second copy.
                engine_.written(size);
                if (engine_.output().second == 0)
                    return py::bytes(reinterpret_cast<const char*>(data), size);
            }
            gathered.append(reinterpret_cast<const char*>(data), size);
            engine_.written(size);
        }
        return py::bytes(gathered);
    }

    void receive(const py::object& data) {
        const View bytes(data);
        engine_.receive(bytes.data(), bytes.size());
    }

    py::list completed() {
        py::list done;
        while (auto completion = engine_.completed()) {
            if (completion->result)
                done.append(py::make_tuple(completion->ticket, completion->result.value().status,
                                           asBytes(completion->result.value().data), py::none()));
            else
                done.append(py::make_tuple(completion->ticket, 0, py::none(),
                                           exception(completion->result.error())));
        }
        return done;
    }

    void tick() { engine_.tick(EngineClock::now()); }
    py::object nextDeadline() const { return monotonicSeconds(engine_.nextDeadline()); }

    // A cancellation: one never written never is; one written has its answer dropped.
    bool cancel(std::uint64_t ticket) {
        static const hwsclient::Error dropped =
            cancelledError("cancelled after it was written: its answer is dropped");
        return engine_.cancel(ticket, cancelledError("cancelled before it was written"), &dropped);
    }

    bool open() const { return engine_.open(); }
    void connected() { engine_.connected(); }
    void disconnect(int code, const std::string& message) {
        engine_.disconnect(hwsclient::Error(code, message));
    }
    // The peer as the engine's texts name it, and the end of the stream's reading: 0 for the
    // server's close, else the errno, worded by the engine as for every face.
    void setPeer(const std::string& host, std::uint16_t port) { engine_.peer(host, port); }
    std::string peer() const { return engine_.peer(); }
    void readFailed(int error) { engine_.readFailed(error); }
    void fail(int code, const std::string& message) {
        engine_.fail(hwsclient::Error(code, message));
    }
    std::size_t queued() const { return engine_.queued(); }
    std::size_t inFlight() const { return engine_.inFlight(); }
    // Places taken: requests queued and in flight, those given up but awaiting their answer too.
    std::size_t load() const { return engine_.queued() + engine_.inFlight(); }

  private:
    hwsclient::Engine engine_;
};

// Whether a connection with nothing in flight holds bytes or its end (out of step or gone).
bool spoiltWhileIdle(int fd) {
    unsigned char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void bindEngine(py::module_& module) {
    module.def(
        "milliseconds",
        [](const py::object& value, const char* name) -> long long {
            const milliseconds span = duration(value, name);
            return span == milliseconds::max() ? -1 : span.count();
        },
        py::arg("value"), py::arg("name"),
        "Seconds (a positive number or None) as whole milliseconds rounded up, -1 for None;\n"
        "the Client's checks and messages.");
    module.def("spoilt_while_idle", &spoiltWhileIdle, py::arg("fd"),
               "Whether socket `fd` has bytes to read or its end.");
    py::class_<PyEngine>(module, "Engine",
                         "hwsclient::Engine for hwsclient.aio: one connection's protocol.")
        .def(py::init<py::int_>(), py::arg("max_in_flight"))
        .def("submit", &PyEngine::submit, py::arg("request"), py::arg("timeout_ms"),
             py::arg("start"))
        .def("take_output", &PyEngine::takeOutput)
        .def("receive", &PyEngine::receive, py::arg("data"))
        .def("completed", &PyEngine::completed)
        .def("tick", &PyEngine::tick)
        .def("next_deadline", &PyEngine::nextDeadline)
        .def("cancel", &PyEngine::cancel, py::arg("ticket"))
        .def_property_readonly("open", &PyEngine::open)
        .def("connected", &PyEngine::connected)
        .def("disconnect", &PyEngine::disconnect, py::arg("code"), py::arg("message"))
        .def("set_peer", &PyEngine::setPeer, py::arg("host"), py::arg("port"))
        .def_property_readonly("peer", &PyEngine::peer)
        .def("read_failed", &PyEngine::readFailed, py::arg("error"))
        .def("fail", &PyEngine::fail, py::arg("code"), py::arg("message"))
        .def_property_readonly("queued", &PyEngine::queued)
        .def_property_readonly("in_flight", &PyEngine::inFlight)
        .def_property_readonly("load", &PyEngine::load)
        .def_static(
            "connect_failed",
            [](const std::string& peer, const std::string& reason) {
                return exception(hwsclient::Engine::connectFailed(peer, reason));
            },
            py::arg("peer"), py::arg("reason"), "The error of a failed connect to `peer`.")
        .def_static(
            "connect_timed_out",
            [](const std::string& peer, long long timeout_ms) {
                return exception(
                    hwsclient::Engine::connectTimedOut(peer, milliseconds(timeout_ms)));
            },
            py::arg("peer"), py::arg("timeout_ms"),
            "The error of a connect to `peer` not made within `timeout_ms`.")
        .def_static(
            "resolve_failed",
            [](const std::string& host, const std::string& reason) {
                return exception(hwsclient::Engine::resolveFailed(host, reason));
            },
            py::arg("host"), py::arg("reason"), "The error of a name not resolved.")
        .def_static(
            "unwritten",
            [](long long timeout_ms, const std::string& waiting) {
                return exception(hwsclient::Engine::unwritten(milliseconds(timeout_ms), waiting));
            },
            py::arg("timeout_ms"), py::arg("waiting"),
            "The error of a request that waited in a queue, as `waiting` says, past its deadline.");
}

}  // namespace

PYBIND11_MODULE(_native, module) {
    main_thread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    static const int at_fork =
        pthread_atfork([] { registry_mutex.lock(); }, [] { registry_mutex.unlock(); }, forkedChild);
    (void)at_fork;
    module.doc() = "hwsclient::Client, the hardware server's client library, for Python.";
    module.attr("__version__") =
        HWS_VERSION_TEXT(HWSCLIENT_VERSION_MAJOR, HWSCLIENT_VERSION_MINOR, HWSCLIENT_VERSION_PATCH);

    module.def(
        "code_name",
        [](const py::int_& code) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred())
                throw py::error_already_set();
            // -1 and 0xFFFFFFFF are the same 32 bits; outside 32 bits no code has a name.
            if (overflow != 0 || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX))
                return std::string("UNKNOWN");
            return std::string(
                hwsclient::codeName(static_cast<int>(static_cast<std::uint32_t>(v))));
        },
        py::arg("code"),
        "The name of a code of the library (1200 to 1206, e.g. \"HWS_RC_TIMED_OUT\") or of the\n"
        "hardware server (\"HS_BAD_VPORT\"); \"UNKNOWN\" for any other value.");

    py::dict queries;
    for (const NamedQuery& q : namedQueries())
        queries[py::str(q.name)] = py::make_tuple(q.request, q.response, q.failure);
    module.attr("QUERIES") = queries;

    py::class_<PyClient> client(module, "Client", R"(A connection to a hardware server.

Constructing connects: to `host` (a name, an IPv4 or an IPv6 literal) on `port`, within
`connect_timeout` seconds, resolving the name included; failing that it raises NoHostname,
NoConnection or TimedOut. Each call then ends within `timeout` seconds, whatever the server
does, and raises TimedOut when that passes.

A failure that leaves the stream unknown (BadResponse, ConnectionClosed, TimedOut, a failed
write) closes the connection, and the next call connects again; a FailureAnswer leaves it open.
Every call releases the GIL while it waits. One Client serves one thread at a time: calls
from several threads take turns, each call's timeout counted from its turn. Ctrl-C
interrupts a call of the main thread at once, whatever its timeout: its connection is closed
(the answer's fate is unknown) and KeyboardInterrupt raised. In a child of os.fork() a
Client of the parent is closed: its calls raise NoConnection.

Use it as a context manager, or call close().)");
    client.attr("__module__") = "hwsclient";
    client
        .def(py::init<std::string, py::int_, py::object, py::object>(),
             py::arg("host") = "localhost", py::arg("port") = 8877, py::kw_only(),
             py::arg("timeout") = 120.0, py::arg("connect_timeout") = 5.0,
             "Connects; raises NoHostname, NoConnection or TimedOut, ValueError for a host\n"
             "with a NUL character, a port outside 0 to 65535 or a timeout that is neither a\n"
             "positive number of seconds nor None (no limit), and TypeError for a bool in place\n"
             "of the port or a timeout.")
        .def("bpa_list", &PyClient::bpaList,
             "The global list of power assemblies (QUERY_GLOBAL_BPAS_REQUEST): the answer's\n"
             "payload, b\"\" for an empty answer.")
        .def("vk_bpa_list", &PyClient::vkBpaList, py::arg("connection_manager"),
             "The newer generation's power assemblies of one connection manager (0 to\n"
             "2**32 - 1): the answer's payload.")
        .def("fsp_list", &PyClient::fspList, py::arg("connection_manager"),
             "The service processors of one connection manager (0 to 2**32 - 1): the answer's\n"
             "payload.")
        .def("query", &PyClient::query, py::arg("request"), py::arg("response"), py::arg("failure"),
             py::arg("data") = py::bytes(),
             "Any query (major HS_QUERY) by its three minor codes (0 to 255), with `data`\n"
             "(bytes-like, at most 65535 bytes) as the request's payload: the answer's payload.")
        .def("query_named", &PyClient::queryNamed, py::arg("name"), py::arg("data") = py::bytes(),
             "A query by its name in hwsclient.QUERIES (\"version\", \"global-bpas\", ...; any\n"
             "case, \"_\" for \"-\"), as Client.query() with its three codes; ValueError for\n"
             "an unknown name.")
        .def("pass_through", &PyClient::passThrough, py::arg("port"), py::arg("data"),
             py::arg("cage") = 0, py::arg("data_expected").noconvert() = true,
             py::arg("newer").noconvert() = false, py::arg("dca").noconvert() = false,
             "Passes the command `data` (bytes-like) through to the power assembly behind\n"
             "virtual port `port`: its PassThruReply (status byte and data).\n"
             "`cage` and `data_expected` belong to the older form; `newer` sends the newer\n"
             "generation's form, whose answer comes as VK_BPA_PASSTHROUGH_RESPONSE with `dca`\n"
             "and as FSP_PASSTHROUGH_RESPONSE without. BadResponse when the answer has no room\n"
             "for the status byte.")
        .def("pipeline", &PyClient::pipeline, py::arg("requests"), py::arg("depth"),
             py::arg("raise_on_error").noconvert() = false,
             "Sends `requests` (an iterable of Request) with up to `depth` (at least 1)\n"
             "written ahead of their answers, on this connection: a list in the order of\n"
             "`requests` whose items are each what its single call returns (bytes, or a\n"
             "PassThruReply) or the exception it would raise, not raised; with\n"
             "`raise_on_error`, once every answer is in, the first such exception is raised\n"
             "instead, its `index` the position of its request. Each request has\n"
             "`timeout` from when it is written; answers are matched by correlator in\n"
             "whatever order they come. A failure of the stream fails the requests in flight,\n"
             "and the batch goes on on a new connection for those not yet written; none is\n"
             "written twice. `depth` 1 sends exactly what the single calls send, one after\n"
             "the other; more needs a server known to accept pipelined requests. Releases\n"
             "the GIL while it runs; Ctrl-C interrupts it as it does a single call.")
        .def_property("timeout", &PyClient::timeout, &PyClient::setTimeout,
                      "The deadline of each call, in seconds (a positive number, counted in\n"
                      "whole milliseconds, rounded up), or None for no limit; a new value\n"
                      "applies from the next call.")
        .def_property_readonly("host", &PyClient::host, "The host it connects to, as given.")
        .def_property_readonly("port", &PyClient::port, "The port it connects to.")
        .def_property_readonly("connect_timeout", &PyClient::connectTimeout,
                               "The connect timeout in seconds, or None for no limit.")
        .def("close", &PyClient::close,
             "Closes the connection; later calls raise NoConnection. Closing again does\n"
             "nothing.")
        .def(
            "__enter__", [](py::object self) { return self; }, "Returns the Client itself.")
        .def(
            "__exit__",
            [](PyClient& self, const py::args&) {
                self.close();
                return false;
            },
            "Closes the connection; exceptions pass on.")
        .def("__repr__", &PyClient::repr);

    const auto request = [](hwsclient::Request value, std::string method) {
        return PyRequest{std::move(value), std::move(method)};
    };
    py::class_<PyRequest> value(module, "Request", R"(One call as a value, for Client.pipeline.

Made by its static methods, one for each of the Client's calls, with the same arguments and
the same checks: Request.bpa_list(), Request.vk_bpa_list(cm), Request.fsp_list(cm),
Request.query(request, response, failure, data=b""), Request.query_named(name, data=b""),
Request.pass_through(port, data, ...).
It sends what that call sends, byte for byte, and its result is what that call returns.)");
    value.attr("__module__") = "hwsclient";
    value
        .def_static(
            "bpa_list", [=] { return request(hwsclient::Request::bpaList(), "bpa_list"); },
            "As Client.bpa_list().")
        .def_static(
            "vk_bpa_list",
            [=](const py::int_& manager) {
                return request(hwsclient::Request::vkBpaList(bounded<std::uint32_t>(
                                   manager, "connection_manager", 0xFFFFFFFFu)),
                               "vk_bpa_list");
            },
            py::arg("connection_manager"), "As Client.vk_bpa_list().")
        .def_static(
            "fsp_list",
            [=](const py::int_& manager) {
                return request(hwsclient::Request::fspList(bounded<std::uint32_t>(
                                   manager, "connection_manager", 0xFFFFFFFFu)),
                               "fsp_list");
            },
            py::arg("connection_manager"), "As Client.fsp_list().")
        .def_static(
            "query",
            [=](const py::int_& minor, const py::int_& response, const py::int_& failure,
                const py::object& data) {
                const auto r = bounded<std::uint8_t>(minor, "request", 255);
                const auto a = bounded<std::uint8_t>(response, "response", 255);
                const auto f = bounded<std::uint8_t>(failure, "failure", 255);
                const View bytes(data);
                return request(hwsclient::Request::query(
                                   r, a, f, Bytes(bytes.data(), bytes.data() + bytes.size())),
                               "query");
            },
            py::arg("request"), py::arg("response"), py::arg("failure"),
            py::arg("data") = py::bytes(), "As Client.query().")
        .def_static(
            "query_named",
            [=](const std::string& name, const py::object& data) {
                const NamedQuery& q = queryNamed(name);
                const View bytes(data);
                return request(
                    hwsclient::Request::query(q.request, q.response, q.failure,
                                              Bytes(bytes.data(), bytes.data() + bytes.size())),
                    "query");
            },
            py::arg("name"), py::arg("data") = py::bytes(), "As Client.query_named().")
        .def_static(
            "pass_through",
            [=](const py::int_& port, const py::object& data, const py::int_& cage,
                bool data_expected, bool newer, bool dca) {
                return request(hwsclient::Request::passThrough(
                                   passThruCommand(port, data, cage, data_expected, newer, dca)),
                               "pass_through");
            },
            py::arg("port"), py::arg("data"), py::arg("cage") = 0,
            py::arg("data_expected").noconvert() = true, py::arg("newer").noconvert() = false,
            py::arg("dca").noconvert() = false, "As Client.pass_through().")
        .def("__repr__", [](const PyRequest& self) {
            std::string repr = "<hwsclient.Request " + self.method;
            if (self.request.pass_through) {
                char port[16];
                std::snprintf(port, sizeof port, " port 0x%x", self.request.command.port);
                repr += port;
            }
            return repr + ">";
        });

    bindEngine(module);
}
