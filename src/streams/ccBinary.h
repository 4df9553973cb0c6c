#pragma once
// Byte-order helpers. The binary files of the system are little-endian; a few foreign formats
// store their numbers big-endian, which the Rev... reads of the streams turn around with these.

#include <cstdint>

// The two bytes of a 16-bit value swapped.
constexpr uint16_t SwapWord(uint16_t Value) {
  return static_cast<uint16_t>((Value >> 8) | (Value << 8));
}

// The four bytes of an unsigned 32-bit value in reverse order.
constexpr uint32_t SwapCardinal(uint32_t Value) {
  return (Value >> 24) | ((Value >> 8) & 0x0000FF00u) | ((Value << 8) & 0x00FF0000u) |
         (Value << 24);
}

// The four bytes of a signed 32-bit value in reverse order.
constexpr int32_t SwapInteger(int32_t Value) {
  return static_cast<int32_t>(SwapCardinal(static_cast<uint32_t>(Value)));
}
