// The bench server as a process of its own, the floor of hws-sim's rows, so that both servers
// pay the same for being another process than their clients.
//   hws_bench_floor_server ANSWER_BYTES     prints "listening on 127.0.0.1:PORT"; SIGTERM ends it
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench_server.h"

int main(int argc, char** argv) {
    hwsbench::BenchServer server(0);
    server.setAnswerSize(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0);
    std::printf("hws_bench_floor_server: listening on 127.0.0.1:%u\n", server.port());
    std::fflush(stdout);
    for (;;) pause();
}
