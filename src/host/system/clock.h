#pragma once

namespace host {

// Seconds since local midnight, to the hundredth, as the DOS clock gives them.
double seconds_since_midnight();

}  // namespace host
