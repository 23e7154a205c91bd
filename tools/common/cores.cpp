/*
 * Counts the affinity mask's CPUs, answering 1 when the mask cannot be read.
 */
#include "tools/common/cores.h"

#include <sched.h>

#include <algorithm>

namespace cores {

unsigned Allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace cores
