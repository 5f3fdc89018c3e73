// What the Client tests share: the options for a server of theirs on 127.0.0.1, and the margin
// by which a deadline may be overrun.
#ifndef HWS_TEST_CLIENT_OPTIONS_H
#define HWS_TEST_CLIENT_OPTIONS_H

#include <chrono>

#include "hwsclient/client.h"

namespace hwstest {

// What a deadline may be overrun by on a loaded machine, under the sanitizers and valgrind too.
const std::chrono::milliseconds kDeadlineMargin{150};

// 127.0.0.1:`port`, each call within `timeout`, a connect within 2 s.
inline hwsclient::Options at(unsigned short port,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    hwsclient::Options options;
    options.host = "127.0.0.1";
    options.port = port;
    options.timeout = timeout;
    options.connect_timeout = std::chrono::milliseconds(2000);
    return options;
}

}  // namespace hwstest

#endif  // HWS_TEST_CLIENT_OPTIONS_H
