/// @file error.h
/// hwsclient::Error: what went wrong in one call of the Client, the batch, the engine or the
/// async face, as a code, a message and the facts of an answer that failed. Included by
/// <hwsclient/client.h>; it is the library libhwsclient (CMake `hwsclient::client`).
#ifndef HWSCLIENT_ERROR_H
#define HWSCLIENT_ERROR_H

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#ifndef HWSCLIENT_API
/// Marks what the shared library exports; everything else in it is hidden.
#define HWSCLIENT_API __attribute__((visibility("default")))
#endif

namespace hwsclient {

/// The library's own error codes, beside the hardware server's return codes (hs_constants.h),
/// which Error::code() passes through unchanged. They come from the library's list in
/// hs_codes.def, which HwServrComm's HwsResultCode shares: `no_hostname` (1200, the host name
/// could not be resolved), `no_connection` (1201, the connection could not be made),
/// `bad_response` (1202, the answer was rejected or unreadable), `no_buffer` (1203, memory could
/// not be allocated), `write_failed` (1204, the request could not be written),
/// `connection_closed` (1205, the server closed or reset the connection), `timed_out` (1206,
/// the call's deadline passed) and `cancelled` (1207, AsyncClient::cancel() or the client's end
/// ended the call).
enum class Errc : int {
/// @cond
#define HWS_RESULT_CODE(name, value, errc, meaning) errc = value,
#include "hs_codes.def"
    /// @endcond
};

/// The category of Error's codes: the library's 1200 to 1207 and the hardware server's return
/// codes. Its message() names the code and says what it means.
HWSCLIENT_API const std::error_category& category() noexcept;

/// An std::error_code for `code` in the library's category.
inline std::error_code make_error_code(Errc code) noexcept {
    return {static_cast<int>(code), category()};
}

/// The name of a code of the library or of the hardware server ("HWS_RC_TIMED_OUT",
/// "HS_BAD_VPORT"), or "UNKNOWN" for any other value. Never null.
HWSCLIENT_API const char* codeName(int code) noexcept;

/// A field of an answer's 30-byte header, as the checks of every answer name them; they look
/// at them in this order (`none` aside) and report the first that fails.
enum class Field : int {
    none = 0,        ///< no header field: the error is not a rejected header
    mark,            ///< bytes 0-3, the begin-of-packet mark HS_BOP
    major,           ///< byte 4, the request's major code
    port,            ///< bytes 8-11, the request's virtual port
    cage,            ///< byte 12, the request's cage
    correlator,      ///< bytes 14-28, the request's correlator
    minor,           ///< byte 5, the response's or the failure answer's minor code
    failure_length,  ///< bytes 6-7 of a failure answer, which announce its 4-byte return code
};

/// The field's name as messages and tools write it ("mark", "failure_length"; "none").
HWSCLIENT_API const char* fieldName(Field field) noexcept;

/// Which header field an answer got wrong, the value it held and the value the request called
/// for. Numbers as the header holds them: the mark's four bytes with byte 0 lowest (expected
/// HS_BOP), the major, the virtual port, the cage, the minor (expected: the response's minor;
/// the message names the failure answer's too), or a failure answer's announced length
/// (expected 4). The correlator's 15 compared bytes are in the two arrays instead, its numbers
/// 0.
struct Rejection {
    Field field = Field::none;                  ///< Field::none: the error is not a rejected header
    std::uint32_t received = 0;                 ///< the field's value in the answer
    std::uint32_t expected = 0;                 ///< the value the request called for
    std::uint8_t received_correlator[15] = {};  ///< Field::correlator: the answer's bytes 14-28
    std::uint8_t expected_correlator[15] = {};  ///< Field::correlator: the request's
};

/// The request of a failed call that an answer answered: a rejected answer, or a failure answer
/// of the hardware server.
struct SentRequest {
    /// The Client's method: "bpaList", "vkBpaList", "fspList", "query" or "passThrough"; empty
    /// (never null) for an error that is not about an answer (connect, write, timeout, close).
    const char* method = "";
    std::uint32_t port = 0;  ///< its virtual port (0 for queries)
    std::uint8_t minor = 0;  ///< its minor code
};

/// What went wrong in one call: a code and one line that says what happened, with the values
/// involved, e.g. `connect to 127.0.0.1:9000: Connection refused` or
/// `no answer header within 250 ms`. An error about an answer names the request it answered
/// and has its facts at hand: `answer rejected: virtual port 0x77 is not the request's 0x0
/// (request: bpaList, virtual port 0x0, minor 0x1a)` has rejection() {Field::port, 0x77, 0} and
/// request() {"bpaList", 0, 0x1a}.
///
/// The facts are the error's data, and its message is written from them when the library makes
/// it; nothing reads them back from a text. Every copy shares them. An Error made with a
/// message of the caller's own has none, whatever its text says.
class HWSCLIENT_API Error {
  public:
    /// An error with `code` and `message` (kept as far as memory allows), without facts.
    Error(int code, std::string message) noexcept;
    /// 1200 to 1207 (Errc), or the hardware server's return code from a failure answer: its
    /// unsigned 32-bit value as an `int`, so those above 0x7FFFFFFF are negative, and the
    /// message shows that value with its 32-bit form (`HS_BAD_INPUT_PARM (-65536,
    /// 0xffff0000)`).
    int code() const noexcept { return code_; }
    /// The code's name, as codeName() gives it.
    const char* name() const noexcept { return codeName(code_); }
    /// One line, without a newline.
    const std::string& message() const noexcept;
    /// The code in the library's category(), for std::system_error and Asio-style callers.
    std::error_code errorCode() const noexcept { return {code_, category()}; }
    /// For a rejected answer header (1202): the field, the value received and the value
    /// expected. Field::none for every other error.
    Rejection rejection() const noexcept;
    /// For an error about an answer (a rejection, 1202, or a failure answer): the request it
    /// answered. An empty method for every other error.
    SentRequest request() const noexcept;
    /// Whether the call failed while resolving or connecting, before a connection was made
    /// (1200, 1201, and a 1206 of the connect's time-out).
    bool duringConnect() const noexcept;

  private:
    // The facts of an error about an answer, behind a pointer: they may grow without a change
    // of Error's layout. Made and read inside the library alone (ErrorFacts).
    struct Facts;
    friend struct ErrorFacts;
    int code_;
    std::string message_;
    std::shared_ptr<const Facts> facts_;
};

}  // namespace hwsclient

namespace std {
/// Errc converts to std::error_code.
template <>
struct is_error_code_enum<hwsclient::Errc> : true_type {};
}  // namespace std

#endif  // HWSCLIENT_ERROR_H
