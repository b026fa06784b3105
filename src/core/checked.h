/*
 * Add, subtract and multiply panic on overflow in the debug build and wrap modulo 2^N in release,
 * by computing in the unsigned type of the same width. The saturating forms clamp to the type's
 * maximum in both builds.
 */
#pragma once
// Arithmetic whose overflow is an invariant failure in the debug build and
// wraps in the release build, as unsigned arithmetic does.
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/panic.h"

namespace korvane {

template <class T>
inline T checked_add(T a, T b) {
  static_assert(std::is_integral_v<T>);
#ifdef KORVANE_DEBUG
  T out;
  if (__builtin_add_overflow(a, b, &out)) panic("attempt to add with overflow");
  return out;
#else
  using U = std::make_unsigned_t<T>;
  // Unsigned arithmetic wraps by definition, so no signed overflow happens: for int8_t, 127 + 1
  // becomes 0x80, which converts back to -128.
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
#endif
}

template <class T>
inline T checked_sub(T a, T b) {
  static_assert(std::is_integral_v<T>);
#ifdef KORVANE_DEBUG
  T out;
  if (__builtin_sub_overflow(a, b, &out)) panic("attempt to subtract with overflow");
  return out;
#else
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
#endif
}

template <class T>
inline T checked_mul(T a, T b) {
  static_assert(std::is_integral_v<T>);
#ifdef KORVANE_DEBUG
  T out;
  if (__builtin_mul_overflow(a, b, &out)) panic("attempt to multiply with overflow");
  return out;
#else
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
#endif
}

template <class T>
inline T saturating_add(T a, T b) {
  T out;
  // For uint8_t, 200 + 100 overflows and gives 255.
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<T>::max();
  return out;
}

template <class T>
inline T saturating_mul(T a, T b) {
  T out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<T>::max();
  return out;
}

}  // namespace korvane
