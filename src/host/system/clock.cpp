/*
 * Reads the wall clock once, so the local whole seconds and the fraction belong to the same
 * instant.
 */
#include "host/system/clock.h"

#include <sys/time.h>

#include <ctime>

namespace host {

double seconds_since_midnight() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  long seconds = local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
  // Truncates, never rounds: 999999 microseconds give 99, so the fraction cannot carry into the
  // next second.
  long hundredths = now.tv_usec / 10000;
  return static_cast<double>(seconds) + static_cast<double>(hundredths) / 100.0;
}

}  // namespace host
