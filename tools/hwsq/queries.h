// The named query triples of the hardware server's protocol (major code HS_QUERY).
#ifndef HWSQ_QUERIES_H
#define HWSQ_QUERIES_H

#include <optional>
#include <string>
#include <vector>

namespace hwsq {

struct QueryCodes {
    std::string name;  // as hwsq spells it: "version", "global-ips", ...
    unsigned char request;
    unsigned char response;
    unsigned char failure;
};

const std::vector<QueryCodes>& namedQueries();

// The query called `name`: hwsq's spelling, or the protocol's (GLOBAL_IPS, QUERY_GLOBAL_IPS),
// in any letter case.
std::optional<QueryCodes> queryNamed(const std::string& name);

}  // namespace hwsq

#endif  // HWSQ_QUERIES_H
