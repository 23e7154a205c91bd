// The system codes and the runtime errors they become, as the error table
// lists them, for every test that checks a translated failure.
#pragma once

#include <cstdint>

struct SystemCodeCase {
  uint32_t code;
  uint16_t error;
};

inline constexpr SystemCodeCase kSystemCodeErrors[] = {
    {1, 5},    {2, 63},   {3, 63},   {4, 66},   {5, 75},   {8, 7},    {11, 71},  {12, 75},   {14, 7},  {15, 72},
    {16, 72},  {17, 72},  {18, 67},  {19, 73},  {20, 60},  {21, 72},  {26, 71},  {27, 71},   {28, 60}, {29, 67},
    {30, 54},  {32, 75},  {33, 75},  {34, 60},  {39, 67},  {50, 28},  {65, 55},  {80, 64},   {87, 5},  {108, 59},
    {110, 63}, {111, 61}, {112, 67}, {113, 66}, {123, 55}, {183, 64}, {267, 55}, {1155, 55},
};

// A code the table does not list.
inline constexpr uint16_t kUnlistedCodeError = 27;

inline uint16_t ErrorOfSystemCode(uint32_t code) {
  for (const SystemCodeCase& c : kSystemCodeErrors)
    if (c.code == code) return c.error;
  return kUnlistedCodeError;
}
