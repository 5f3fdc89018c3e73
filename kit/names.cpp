/*
 * Builds the tables of protocol names and searches them. Each table taken straight from
 * hs_codes.def defines a macro that turns one kind of entry into an initializer, then includes
 * that list inside a static table. The tables are built on first use and then stay, so references
 * to them remain valid; minorNames and queryNames draw on queryTriples this way. Lookups walk a
 * table from the start, so with duplicates the first entry wins.
 */
#include "hwskit/names.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "hs_constants.h"

namespace hwskit {

const NameTable& majorNames() {
// #name gives the identifier as text and name its value, so text and code cannot drift apart.
#define HS_MAJOR(name) {#name, name},
    static const NameTable table{
#include "hs_codes.def"
    };
    return table;
}

const NameTable& minorNames() {
    static const NameTable table = [] {
        NameTable names;
        // The triples come first, so nameOf prefers their names where an HS_MINOR entry has the
        // same value.
        for (const QueryTriple& triple : queryTriples()) {
            names.push_back({"QUERY_" + triple.name + "_REQUEST", triple.request});
            names.push_back({"QUERY_" + triple.name + "_RESPONSE", triple.response});
            names.push_back({"QUERY_" + triple.name + "_FAILURE", triple.failure});
        }
#define HS_MINOR(name) {#name, name},
        names.insert(names.end(), {
#include "hs_codes.def"
                                  });
        return names;
    }();
    return table;
}

const NameTable& returnCodeNames() {
#define HS_RETURN_CODE(name) {#name, name},
    static const NameTable table{
#include "hs_codes.def"
    };
    return table;
}

const std::vector<QueryTriple>& queryTriples() {
// VERSION becomes {"VERSION", QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE,
// QUERY_VERSION_FAILURE}.
#define HS_QUERY_TRIPLE(part) \
    {#part, QUERY_##part##_REQUEST, QUERY_##part##_RESPONSE, QUERY_##part##_FAILURE},
    static const std::vector<QueryTriple> triples{
#include "hs_codes.def"
    };
    return triples;
}

const NameTable& queryNames() {
    static const NameTable table = [] {
        NameTable names;
        for (const QueryTriple& triple : queryTriples())
            names.push_back({triple.name, triple.request});
        return names;
    }();
    return table;
}

std::optional<unsigned int> lookUp(const NameTable& table, const std::string& name) {
    const auto same = [&name](const std::string& known) {
        // The sizes are compared first because std::equal reads as many characters of name as
        // known has.
        return known.size() == name.size() &&
               std::equal(known.begin(), known.end(), name.begin(), [](char a, char b) {
                   return std::toupper(static_cast<unsigned char>(a)) ==
                          std::toupper(static_cast<unsigned char>(b));
               });
    };
    for (const NamedValue& entry : table)
        if (same(entry.name))
            return entry.value;
    return std::nullopt;
}

std::optional<std::string> nameOf(const NameTable& table, unsigned int value) {
    for (const NamedValue& entry : table)
        if (entry.value == value)
            return entry.name;
    return std::nullopt;
}

std::string listNames(const NameTable& table) {
    std::string list;
    for (const NamedValue& entry : table) list += (list.empty() ? "" : ", ") + entry.name;
    return list;
}

bool isQueryRequest(unsigned char minor) {
// Both macros keep just the number, so queries without a name count too.
#define HS_QUERY_MINORS(part, request) request,
#define HS_UNNAMED_QUERY(request) request,
    static const unsigned char requests[] = {
#include "hs_codes.def"
    };
    return std::find(std::begin(requests), std::end(requests), minor) != std::end(requests);
}

}  // namespace hwskit
