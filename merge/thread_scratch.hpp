// Finding a thread-local object once per call.
#pragma once

namespace korvane::merge {

// `object` (a thread_local) through a reference the compiler cannot trace
// back to it. In a shared library every lookup of a thread-local variable is
// a call, which the compiler would rather repeat at each use (in a loop, too)
// than keep the address it returned.
template <class T>
inline T& looked_up_once(T& object) noexcept {
  T* address = &object;
  asm("" : "+r"(address));
  return *address;
}

}  // namespace korvane::merge
