// Ways for a test to reach std::terminate, in a library linked with the C++ runtime and the
// modules' terminate handler as a module is. Called through ctypes.PyDLL, with the GIL held.
#include <exception>
#include <stdexcept>

#define PROBE extern "C" __attribute__((visibility("default")))

namespace {

[[noreturn]] void raise_runtime_error() { throw std::runtime_error("the probe's error"); }
[[noreturn]] void raise_int() { throw 7; }

}  // namespace

/// A standard exception that leaves a function that must not throw.
PROBE void escape_standard_exception() noexcept { raise_runtime_error(); }

/// An exception of a type without a message.
PROBE void escape_int() noexcept { raise_int(); }

/// std::terminate called with no exception in flight.
PROBE void terminate_without_exception() noexcept { std::terminate(); }
