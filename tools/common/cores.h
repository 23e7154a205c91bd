// How many threads a tool starts when not told: the cores this process may
// run on (its affinity mask, as taskset or a container's cpuset leave it),
// not the machine's count.
#pragma once

namespace cores {

// At least 1.
unsigned Allowed();

}  // namespace cores
