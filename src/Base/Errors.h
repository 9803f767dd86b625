// How a call is refused. Python sees a RuntimeError that holds the message and nothing else.
#pragma once

#include <array>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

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

/// Memory ran out while something was being built. Python sees a MemoryError that names it.
class OutOfMemory : public std::bad_alloc {
public:
  explicit OutOfMemory(const char *what) : message(std::string("out of memory while building ") + what) {}
  const char *what() const noexcept override { return message.c_str(); }

private:
  std::string message;
};

/// Runs build(), and names `what` in any shortage of memory that it meets.
template <typename Build> decltype(auto) building(const char *what, const Build &build) {
  try {
    return build();
  } catch (const OutOfMemory &) {
    throw;
  } catch (const std::bad_alloc &) {
    throw OutOfMemory(what);
  }
}

} // namespace ztk
