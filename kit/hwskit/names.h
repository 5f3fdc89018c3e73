// Names of the protocol's codes, from the one list in hs_codes.def, so that configurations,
// fault rules and command lines can use them and messages can list them.
#ifndef HWSKIT_NAMES_H
#define HWSKIT_NAMES_H

#include <optional>
#include <string>
#include <vector>

namespace hwskit {

struct NamedValue {
    std::string name;
    unsigned int value;
};
using NameTable = std::vector<NamedValue>;

// A query triple: the name part between QUERY_ and _REQUEST, and its three minor codes.
struct QueryTriple {
    std::string name;
    unsigned char request;
    unsigned char response;
    unsigned char failure;
};

const NameTable& majorNames();
// Every minor code that the protocol header names, QUERY_VERSION_REQUEST and the like.
const NameTable& minorNames();
const NameTable& returnCodeNames();
const std::vector<QueryTriple>& queryTriples();
// The query triples by name part (VERSION, GLOBAL_IPS, ...), with their request minor.
const NameTable& queryNames();

// The value of `name`, in any letter case.
std::optional<unsigned int> lookUp(const NameTable& table, const std::string& name);
// The first name of `value` in the table.
std::optional<std::string> nameOf(const NameTable& table, unsigned int value);
// A comma-separated list of the table's names, for messages.
std::string listNames(const NameTable& table);

// Whether `minor` is the request minor of a query triple of the list, named or not.
bool isQueryRequest(unsigned char minor);

}  // namespace hwskit

#endif  // HWSKIT_NAMES_H
