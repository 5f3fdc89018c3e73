#include "queries.h"

#include <cctype>

#include "hs_constants.h"

namespace hwsq {

#define HWSQ_QUERY(cli_name, NAME) \
    { cli_name, QUERY_##NAME##_REQUEST, QUERY_##NAME##_RESPONSE, QUERY_##NAME##_FAILURE }

// Codes 47 to 49 (the host's own machine type, model and serial number) have no name in the
// protocol header; they are reached by number.
const std::vector<QueryCodes>& namedQueries() {
    static const std::vector<QueryCodes> queries = {
        HWSQ_QUERY("bpas", BPAS),
        HWSQ_QUERY("csps", CSPS),
        HWSQ_QUERY("global-csps", GLOBAL_CSPS),
        HWSQ_QUERY("global-bpas", GLOBAL_BPAS),
        HWSQ_QUERY("version", VERSION),
        HWSQ_QUERY("fsps", FSPS),
        HWSQ_QUERY("fsp-data", FSP_DATA),
        HWSQ_QUERY("global-ips", GLOBAL_IPS),
        HWSQ_QUERY("remote-csps", REMOTE_CSPS),
        HWSQ_QUERY("remote-bpas", REMOTE_BPAS),
        HWSQ_QUERY("vslipd", VSLIPD),
        HWSQ_QUERY("vk-bpas", VK_BPAS),
        HWSQ_QUERY("vk-bpa-data", VK_BPA_DATA),
        HWSQ_QUERY("ib-switches", IB_SWITCHES),
    };
    return queries;
}

#undef HWSQ_QUERY

std::optional<QueryCodes> queryNamed(const std::string& name) {
    std::string wanted;
    for (unsigned char ch : name)
        wanted.push_back(ch == '_' ? '-' : static_cast<char>(std::tolower(ch)));
    if (wanted.rfind("query-", 0) == 0)
        wanted.erase(0, 6);
    for (const QueryCodes& query : namedQueries())
        if (query.name == wanted)
            return query;
    return std::nullopt;
}

}  // namespace hwsq
