// query: any query of the hardware server, by name or by its three minor codes, with an
// optional payload; --list shows the names.
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "exit_status.h"
#include "queries.h"
#include "subcommand.h"

namespace hwsq {

namespace {

// Either prints the table of named queries, with no exchange at all, or resolves CODES to three
// minor codes and sends that query through runExchanges(). run() chooses between the two. The
// codes are settled once before the exchanges, while the payload is read inside the factory that
// makes the Request. The parser fills one shared Options, which the action keeps alive.
struct Options {
    std::vector<std::string> codes;
    bool list = false;
    std::string data;
    CLI::Option* data_option = nullptr;
};

int listQueries(Format format) {
    if (format == Format::json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const QueryCodes& q : namedQueries())
            list.push_back({{"name", q.name},
                            {"request", q.request},
                            {"response", q.response},
                            {"failure", q.failure}});
        std::cout << nlohmann::ordered_json{{"queries", list}}.dump() << "\n";
    } else {
        // The column widths repeat those of the row format below, so a change to one needs the
        // same change to the other.
        std::printf("%-12s %7s %8s %7s\n", "NAME", "REQUEST", "RESPONSE", "FAILURE");
        for (const QueryCodes& q : namedQueries())
            std::printf("%-12s %7d %8d %7d\n", q.name.c_str(), q.request, q.response, q.failure);
    }
    return kExitOk;
}

// The three minor codes that CODES names.
QueryCodes queryCodes(const std::vector<std::string>& codes) {
    // A single word is taken as a name even when it is a number: a lone 5 is looked up by name,
    // not read as a request code.
    if (codes.size() == 1) {
        const auto named = queryNamed(codes[0]);
        if (!named)
            throw UsageError("query: unknown query name '" + codes[0] +
                             "'; hwsq query --list shows the names");
        return *named;
    }
    // No words at all also end here, reported as 0 arguments, because the parser does not require
    // CODES; --list has to work without it.
    if (codes.size() != 3)
        throw UsageError("query: give a query NAME or the three codes REQ RESP FAIL, not " +
                         std::to_string(codes.size()) + " arguments");
    // Codes given by number carry an empty name. The limit of 255 lets each fit an unsigned char.
    return {"", static_cast<unsigned char>(parseNumber(codes[0], 255, "REQ")),
            static_cast<unsigned char>(parseNumber(codes[1], 255, "RESP")),
            static_cast<unsigned char>(parseNumber(codes[2], 255, "FAIL"))};
}

int run(const Context& context, const Options& o) {
    if (o.list)
        return listQueries(context.format);
    const QueryCodes q = queryCodes(o.codes);
    return runExchanges(context, [&o, q]() -> Request {
        // Shared between the call's lambda and the Request, so the bytes outlive this factory. The
        // option's count decides, not the text, so an empty --data still goes to readByteData()
        // while an absent one gives an empty payload.
        auto payload = std::make_shared<const Bytes>(
            o.data_option->count() > 0
                ? readByteData({o.data}, "--data", hws::MAX_PAYLOAD, "a query")
                : Bytes());
        return Request{
            [q, payload](Connection& connection) { return connection.query(q, *payload); },
            hws::queryRequest(q.request, q.response, q.failure, payload->data(), payload->size()),
            payload, nullptr};
    });
}

}  // namespace

Subcommand setupQuery(CLI::App& hwsq) {
    CLI::App* app = hwsq.add_subcommand(
        "query", "Send a query by name or by its three minor codes (retriveHSQuery)");
    auto o = std::make_shared<Options>();
    CLI::Option* codes =
        app->add_option("CODES", o->codes, "A query NAME, or the codes REQ RESP FAIL");
    CLI::Option* list =
        app->add_flag("--list", o->list, "List the query names and their codes")->excludes(codes);
    // The pointer is kept so that run() can ask whether --data was given; it belongs to the app,
    // which must still exist when the action runs.
    o->data_option = app->add_option("--data", o->data, "Request payload: hex, @FILE or -")
                         ->type_name("DATA")
                         ->excludes(list);
    return {app, [o](const Context& context) { return run(context, *o); }};
}

}  // namespace hwsq
