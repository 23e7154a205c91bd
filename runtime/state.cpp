/*
 * Defines the single Runtime object, zeroed before any dynamic initialization runs.
 */
#include "runtime/state.h"

RuntimeState Runtime;
