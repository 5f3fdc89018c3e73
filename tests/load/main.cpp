// hws_load: the load and soak test of the library against hws-sim, and the construction loop.
//   hws_load soak [--threads N] [--exchanges N] [--warmup N] [--rss-tolerance-kib N]
//   hws_load constructions [--count N] [--rss-tolerance-kib N]
// Binds or connects to 127.0.0.1:8877: run it under the port lock (its CTest tests take it).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "soak.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: hws_load soak [--threads N] [--exchanges N] [--warmup N] "
            "[--rss-tolerance-kib N]\n"
            "       hws_load constructions [--count N] [--rss-tolerance-kib N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Failures are traced by the thousand; the figures are what this program reports.
    setenv("QUILLET_TRACE_FILE", "/dev/null", 0);
    if (argc < 2)
        return usage();
    const std::string mode = argv[1];
    hwsload::SoakSize size;
    size_t count = 10000;
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc)
            return usage();
        const std::string option = argv[i];
        const size_t value = std::strtoull(argv[i + 1], nullptr, 10);
        if (option == "--threads")
            size.threads = value;
        else if (option == "--exchanges")
            size.exchanges = value;
        else if (option == "--warmup")
            size.warmup = value;
        else if (option == "--count")
            count = value;
        else if (option == "--rss-tolerance-kib")
            size.rss_tolerance_kib = value;
        else
            return usage();
    }
    if (mode == "soak")
        return hwsload::soak(size) ? 0 : 1;
    if (mode == "constructions")
        return hwsload::constructionLoop(count, size.rss_tolerance_kib) ? 0 : 1;
    return usage();
}
