// What std::terminate does in a module that carries its own copy of the C++ runtime.
//
// The runtime's default handler names the active exception through the runtime's demangler: about
// 50 KB of code (nearly a third of the smallest module's) and 3 KB of tables that the loader
// relocates at every import. Defining the handler here keeps that part of the runtime out of the
// link. This one reports through the interpreter, which also shows the Python stack of every
// thread: where a module function was called from says more than a demangled type name.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <typeinfo>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) Py_FatalError("terminate called without an active C++ exception");
    const char* what = "";
    try {
        throw;
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
    }
    char message[512];
    // The type's name is the compiler's spelling of it (c++filt -t reads it).
    PyOS_snprintf(message, sizeof message, "terminate called after throwing an instance of '%s'%s%s", type->name(),
                  *what ? ": " : "", what);
    Py_FatalError(message);
}

}  // namespace __gnu_cxx
