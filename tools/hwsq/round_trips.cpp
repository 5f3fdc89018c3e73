/*
 * Summarises durations from counts per bucket instead of keeping each sample. Adding one updates
 * the exact extremes, the sum and its bucket together; percentiles later walk the buckets in the
 * map's ascending key order.
 */
#include "round_trips.h"

#include <algorithm>
#include <cmath>

namespace hwsq {

namespace {

// A microsecond's own bucket below 10 ms; above, four significant digits: at most 9,000
// buckets a decade, so a week-long series holds a few tens of thousands.
std::uint64_t bucketOf(double ms) {
    // Negative input counts as 0. From 10000 us on, trailing digits are dropped and the scale
    // restores the magnitude: 123.456 ms becomes 1234 * 100 = 123400 us.
    std::uint64_t us = static_cast<std::uint64_t>(std::max(0.0, std::floor(ms * 1000)));
    std::uint64_t scale = 1;
    while (us >= 10000) {
        us /= 10;
        scale *= 10;
    }
    return us * scale;
}

}  // namespace

void RoundTrips::add(double ms) {
    min_ = count_ == 0 ? ms : std::min(min_, ms);
    max_ = count_ == 0 ? ms : std::max(max_, ms);
    ++count_;
    sum_ += ms;
    ++buckets_[bucketOf(ms)];
}

std::optional<double> RoundTrips::min() const {
    return count_ == 0 ? std::nullopt : std::optional<double>(min_);
}

std::optional<double> RoundTrips::max() const {
    return count_ == 0 ? std::nullopt : std::optional<double>(max_);
}

std::optional<double> RoundTrips::mean() const {
    return count_ == 0 ? std::nullopt : std::optional<double>(sum_ / static_cast<double>(count_));
}

std::optional<double> RoundTrips::percentile(unsigned percent) const {
    if (count_ == 0)
        return std::nullopt;
    // The rank is rounded up and at least 1: 99 % of 250 samples gives 24849 / 100 = 248.
    const std::uint64_t wanted = std::max<std::uint64_t>(1, (percent * count_ + 99) / 100);
    if (wanted == 1)
        return min_;
    if (wanted >= count_)
        return max_;
    std::uint64_t seen = 0;
    for (const auto& [us, n] : buckets_) {
        seen += n;
        if (seen >= wanted)
            return std::clamp(static_cast<double>(us) / 1000, min_, max_);
    }
    return max_;
}

}  // namespace hwsq
