/*
 * Turns an errno into a failed Status.
 */
#include "tools/common/status.h"

#include <cstring>

// Copies the text, as strerror may reuse its buffer.
Status Status::Errno(int err) { return {true, err, std::strerror(err)}; }
