// Shared checks of the simulator's tests: what the default inventory holds, and whether an
// answer answers a request.
#ifndef HWS_TEST_SIM_EXPECT_H
#define HWS_TEST_SIM_EXPECT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config.h"
#include "hwskit/names.h"
#include "wire_client.h"

namespace simtest {

// The built-in default inventory, as the simulator reads it.
inline const Inventory& defaultInventory() {
    static const SimConfig config = parseConfig(DEFAULT_INVENTORY, ".");
    return config.inventory;
}

// The request minor three past the list's last query's: no triple names it.
inline unsigned char pastTheQueries() {
    unsigned char last = 0;
    for (const hwskit::QueryTriple& triple : hwskit::queryTriples())
        last = std::max(last, triple.request);
    return static_cast<unsigned char>(last + 3);
}

// What the simulator answers query `minor` with (its own version for the version query).
inline Bytes queryAnswer(unsigned char minor) {
    const Bytes* answer = defaultInventory().queryAnswer(minor, nullptr);
    return answer ? *answer : Bytes{};
}
inline Bytes managerAnswer(unsigned char minor, uint32_t manager) {
    return defaultInventory().manager_queries.at(minor).at(manager);
}

// Checks that `answer` carries back the major, virtual port, cage and correlator of
// `request`, with `minor`; its payload is left to the caller.
inline ::testing::AssertionResult answers(const Bytes& answer, const Bytes& request,
                                          unsigned char minor) {
    if (answer.size() < 30) {
        return ::testing::AssertionFailure() << "only " << answer.size() << " bytes of answer";
    }
    const size_t length = answer[6] | answer[7] << 8;
    if (answer.size() != 30 + length) {
        return ::testing::AssertionFailure() << answer.size() << " bytes, announced " << length;
    }
    const Bytes mark{0xAB, 0xAB, 0xAB, 0xAB};
    if (!std::equal(mark.begin(), mark.end(), answer.begin())) {
        return ::testing::AssertionFailure() << "no mark";
    }
    if (answer[4] != request[4])
        return ::testing::AssertionFailure() << "major " << +answer[4];
    if (answer[5] != minor)
        return ::testing::AssertionFailure() << "minor " << +answer[5];
    if (!std::equal(request.begin() + 8, request.begin() + 13, answer.begin() + 8)) {
        return ::testing::AssertionFailure() << "virtual port or cage not carried back";
    }
    if (!std::equal(request.begin() + 14, request.begin() + 30, answer.begin() + 14)) {
        return ::testing::AssertionFailure() << "correlator not carried back";
    }
    return ::testing::AssertionSuccess();
}

inline Bytes payloadOf(const Bytes& answer) {
    return answer.size() > 30 ? Bytes(answer.begin() + 30, answer.end()) : Bytes();
}

}  // namespace simtest

#endif  // HWS_TEST_SIM_EXPECT_H
