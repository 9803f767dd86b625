// How a call is refused. Python sees a RuntimeError that holds the message and nothing else.
#pragma once

#include <array>
#include <sstream>
#include <stdexcept>

namespace ztk {
namespace detail {

template <typename Word> void print(std::ostream &out, const Word &word) {
  out << word;
}

template <typename Value, std::size_t n> void print(std::ostream &out, const std::array<Value, n> &values) {
  for (std::size_t i = 0; i < n; ++i)
    out << (i ? ", " : "[") << values[i];
  out << ']';
}

} // namespace detail

template <typename... Words> [[noreturn, gnu::cold, gnu::noinline]] void refuse(const Words &...words) {
  std::ostringstream message;
  (detail::print(message, words), ...);
  throw std::runtime_error(message.str());
}

/// The message is put together only on failure, so this may stand in an inner loop.
template <typename... Words> inline void require(bool condition, const Words &...words) {
  if (!condition)
    refuse(words...);
}

} // namespace ztk
