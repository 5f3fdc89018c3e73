// The protocol's codes as the list in hs_codes.def gives them, for the tests that hold the
// dissector and the documentation against it:
//   hws_code_table           every major, minor and return code: NAME VALUE, in decimal
//   hws_code_table queries   every named query: PART REQUEST (QUERY_<PART>_REQUEST)
#include <cstdio>
#include <cstring>

#include "hwskit/names.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "queries") == 0) {
        for (const hwskit::QueryTriple& triple : hwskit::queryTriples())
            std::printf("%s %u\n", triple.name.c_str(), triple.request);
    } else if (argc == 1) {
        for (const hwskit::NameTable* table :
             {&hwskit::majorNames(), &hwskit::minorNames(), &hwskit::returnCodeNames()})
            for (const hwskit::NamedValue& entry : *table)
                std::printf("%s %u\n", entry.name.c_str(), entry.value);
    } else {
        std::fprintf(stderr, "usage: %s [queries]\n", argv[0]);
        return 2;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
