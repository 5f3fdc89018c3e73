// Names of the protocol's codes, so that configurations and fault rules can use them.
#ifndef HWS_SIM_NAMES_H
#define HWS_SIM_NAMES_H

#include <optional>
#include <string>
#include <vector>

struct NamedValue {
    std::string name;
    unsigned int value;
};
using NameTable = std::vector<NamedValue>;

const NameTable& majorNames();
// Every minor code that the protocol header names, QUERY_VERSION_REQUEST and the like.
const NameTable& minorNames();
const NameTable& returnCodeNames();
// The query triples by the name part between QUERY_ and _REQUEST, with their request minor.
const NameTable& queryNames();

std::optional<unsigned int> lookUp(const NameTable& table, const std::string& name);
// A comma-separated list of the table's names, for messages.
std::string listNames(const NameTable& table);

// Whether `minor` is the request minor of one of the query triples.
bool isQueryRequest(unsigned char minor);

#endif  // HWS_SIM_NAMES_H
