// A malloc that runs out for the modules' own C++ allocations, preloaded into a test's interpreter.
// Once armed, calls made from code inside a module's library (its operator new, its strings, the
// C++ runtime's exception allocations) are counted, and from the given one on each fails as on an
// exhausted heap (operator new then throws std::bad_alloc). Every other caller, the interpreter
// included, gets the C library's malloc.
#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#define PROBE extern "C" __attribute__((visibility("default")))

extern "C" void* __libc_malloc(std::size_t size);

namespace {

long counted = -1;  // -1 while disarmed
long first_failing = LONG_MAX;
bool looking_up = false;  // dladdr may allocate

bool from_a_module(void* address) {
    Dl_info info;
    return dladdr(address, &info) && info.dli_fname && std::strstr(info.dli_fname, "/vornal_api/python_api/");
}

}  // namespace

/// Counts the modules' allocations from now on; those numbered `first` (from 0) and later fail.
PROBE void heap_exhaustion_arm(long first) {
    first_failing = first;
    counted = 0;
}

/// Stops failing and counting; returns how many of the modules' allocations were counted.
PROBE long heap_exhaustion_disarm() {
    long count = counted;
    counted = -1;
    return count;
}

PROBE void* malloc(std::size_t size) {
    if (counted >= 0 && !looking_up) {
        looking_up = true;
        bool ours = from_a_module(__builtin_return_address(0));
        looking_up = false;
        if (ours && counted++ >= first_failing) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    return __libc_malloc(size);
}
