#include "queries.h"

#include <cctype>

#include "hwskit/names.h"

namespace hwsq {

namespace {

// Lower case, with dashes for underscores: GLOBAL_IPS is "global-ips".
std::string cliSpelling(const std::string& name) {
    std::string spelled;
    for (unsigned char ch : name)
        spelled.push_back(ch == '_' ? '-' : static_cast<char>(std::tolower(ch)));
    return spelled;
}

}  // namespace

// hwsq's names of the triples are the protocol's in its spelling. Codes 47 to 49 (the host's own
// machine type, model and serial number) have no name; they are reached by number.
const std::vector<QueryCodes>& namedQueries() {
    static const std::vector<QueryCodes> queries = [] {
        std::vector<QueryCodes> list;
        for (const hwskit::QueryTriple& triple : hwskit::queryTriples()) {
            list.push_back(
                {cliSpelling(triple.name), triple.request, triple.response, triple.failure});
        }
        return list;
    }();
    return queries;
}

std::optional<QueryCodes> queryNamed(const std::string& name) {
    std::string wanted = cliSpelling(name);
    if (wanted.rfind("query-", 0) == 0)
        wanted.erase(0, 6);
    for (const QueryCodes& query : namedQueries())
        if (query.name == wanted)
            return query;
    return std::nullopt;
}

}  // namespace hwsq
