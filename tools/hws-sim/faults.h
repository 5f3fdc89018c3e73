// Fault injection: rules that make the simulator misbehave on chosen requests. Each kind of
// fault is one row of faultKinds(): its name, its keys, and how it reads its settings into
// what it does to the answer or to the answer's delivery.
#ifndef HWS_SIM_FAULTS_H
#define HWS_SIM_FAULTS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "answer.h"
#include "config_field.h"
#include "delivery.h"

// What a rule does to a request it hits: changes its answer, shapes the answer's delivery,
// or both.
struct FaultEffect {
    // `previous` holds the wire bytes of the connection's previous answer, or is null on its
    // first request (or when no rule reads it).
    std::function<void(Answer& answer, const Header& request, const Bytes* previous)> change;
    // `shift`, from -1 to 1, places a delay within its jitter.
    std::function<void(Delivery& delivery, double shift)> deliver;
    bool reads_previous = false;
};

struct FaultRule {
    // Which requests the rule applies to; a field left empty matches any request.
    std::optional<unsigned char> major;
    std::optional<unsigned char> minor;
    std::optional<uint32_t> vport;
    uint64_t nth_first = 1;  // the n-th request of a connection, counted from 1
    uint64_t nth_last = UINT64_MAX;
    double p = 1;  // the chance that a matching request is hit

    FaultEffect effect;
    double shift = 0;         // drawn afresh for each request the rule hits
    std::string description;  // "kind,key=value...", as the log shows it

    bool matches(const Header& request, uint64_t nth) const;
};

struct FaultKind {
    const char* name;
    std::vector<std::string> keys;  // beyond those of every rule
    // Reads the kind's keys of `rule`, appending them to `description` as ",key=value".
    FaultEffect (*read)(const Field& rule, std::string& description);
};

// Every kind, in the order the documentation lists them.
const std::vector<FaultKind>& faultKinds();

// The rule in the --fault syntax, the requests it matches included ("failure,minor=...,rc=1004"),
// as the control socket lists it.
std::string ruleText(const FaultRule& rule);

// A rule of the configuration file's "faults" array.
FaultRule parseFaultRule(const Field& field);
// A rule in the form of --fault: "KIND[,KEY=VALUE...]" with the keys of the JSON form.
FaultRule parseFaultOption(const std::string& text);

// How the answer to a request hit by `hits` goes out.
Delivery deliveryOf(const std::vector<FaultRule>& hits);
// The answer to `request` as it goes out under `hits`: their changes applied to `answer` in
// order (`previous`: the connection's last answer), then the corruptions of their `delivery`;
// returns the header's bytes as they go out.
std::array<unsigned char, HS_HEADER_SIZE> faultAnswer(const std::vector<FaultRule>& hits,
                                                      const Delivery& delivery,
                                                      const Header& request, Answer& answer,
                                                      const Bytes* previous);

#endif  // HWS_SIM_FAULTS_H
