#pragma once
// How a fuzz target says that a rule it checks was broken: the rule on standard error, then an
// abort, which libFuzzer reports as a finding, with the input that broke it.
#include <errno.h>  // program_invocation_short_name

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_rules {

[[noreturn]] inline void broken(const std::string& rule) {
  std::fprintf(stderr, "%s: broken rule: %s\n", program_invocation_short_name, rule.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void require(bool holds, const char* rule) {
  if (!holds) broken(rule);
}

}  // namespace fuzz_rules
