// The round trips of a series of exchanges, in memory that does not grow with the series: a
// series may run until it is interrupted.
#ifndef HWSQ_ROUND_TRIPS_H
#define HWSQ_ROUND_TRIPS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace hwsq {

class RoundTrips {
  public:
    void add(double ms);
    std::uint64_t count() const { return count_; }
    // None while no round trip was added.
    std::optional<double> min() const;
    std::optional<double> max() const;
    std::optional<double> mean() const;
    // By the nearest rank, the smallest round trip that `percent` % of them do not exceed.
    // The first and the last rank are exact; the others are exact to the microsecond below
    // 10 ms and within 0.1 % above.
    std::optional<double> percentile(unsigned percent) const;
    // What the figures take: a bucket for each round trip kept apart.
    std::size_t buckets() const { return buckets_.size(); }

  private:
    std::map<std::uint64_t, std::uint64_t> buckets_;  // microseconds, rounded down, to count
    std::uint64_t count_ = 0;
    double sum_ = 0;
    double min_ = 0;
    double max_ = 0;
};

}  // namespace hwsq

#endif  // HWSQ_ROUND_TRIPS_H
