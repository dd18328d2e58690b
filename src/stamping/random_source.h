#pragma once
// The run's random draws: values u with 0 <= u < 1, equally distributed.
#include <cstdint>
#include <random>

namespace stamping {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void seed(double seconds_since_midnight) = 0;
  virtual double next() = 0;
};

// Seeded once per run from the time of day (seconds since midnight, to the hundredth).
class TimeSeededRandom : public RandomSource {
 public:
  void seed(double seconds_since_midnight) override {
    engine_.seed(static_cast<std::uint64_t>(seconds_since_midnight * 100.0 + 0.5));
  }
  double next() override {
    return static_cast<double>(engine_() >> 11) * 0x1.0p-53;  // 53 random bits: never 1.0
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace stamping
