// Shared test support: runtime errors become C++ exceptions through the
// runtime's error trap, so a test can check the number and the location code
// of an error without a report or a key wait.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/rt.h"
#include "runtime/state.h"

struct RaisedError {
  uint16_t number;
  uint32_t location;
};

inline void ThrowingTrap(uint16_t number, uint32_t location) { throw RaisedError{number, location}; }

// Installs the trap for the life of a test.
struct ErrorTrapScope {
  ErrorTrapScope() {
    Runtime.errors.trap = ThrowingTrap;
    Runtime.frame.ending = false;
  }
  ~ErrorTrapScope() { Runtime.errors.trap = nullptr; }
};

#define EXPECT_RAISES(stmt, num, loc)                                             \
  do {                                                                            \
    bool raised_ = false;                                                         \
    try {                                                                         \
      stmt;                                                                       \
    } catch (const RaisedError& e_) {                                             \
      raised_ = true;                                                             \
      EXPECT_EQ(e_.number, (num)) << "error number of " #stmt;                    \
      EXPECT_EQ(e_.location, static_cast<uint32_t>(loc)) << "location of " #stmt; \
    }                                                                             \
    EXPECT_TRUE(raised_) << #stmt " raised nothing";                              \
  } while (0)
