// A module's identity and load: multi-phase initialisation with the create and exec steps,
// the top-level statements that bind outside names and define functions, and traceback entries.
#pragma once

#include "function.hpp"

#include <initializer_list>

namespace vornal::frame {

class module_builder;

struct module_info {
    const char* name;        // the dotted import name
    const char* short_name;  // its last component
    const char* source;      // the source path that traceback entries show
    void (*statements)(module_builder&);
};

/// The PyInit_ result: the module definition for multi-phase initialisation.
PyObject* define_module(const module_info& info) noexcept;

/// One name taken by a from-import, optionally bound under another name.
struct imported_name {
    const char* name;
    const char* as = nullptr;
    imported_name(const char* name) noexcept : name(name) {}
    imported_name(const char* name, const char* as) noexcept : name(name), as(as) {}
};

/// Runs a module's top-level statements in source order; each records its line for tracebacks.
class module_builder {
public:
    /// The line of the statement begun last: a failed load's traceback entry shows it, whatever
    /// raised the error (a Python error, or a C++ exception such as an exhausted heap).
    int line() const noexcept { return line_; }

    /// `import module`
    void import(const char* module, location where = location::current());
    /// `from module import a, b as c`
    void from(const char* module, std::initializer_list<imported_name> names, location where = location::current());
    /// `name = compute()`
    void set(const char* name, object (*compute)(), location where = location::current());
    /// `def ...`: the table must outlive the module (a namespace-scope constant).
    void def(const function_spec& spec, location where = location::current());

private:
    int line_ = 0;
};

/// The namespace, dotted name, source path and builtins' namespace of the module this library defines.
handle module_globals() noexcept;
handle module_name() noexcept;
const char* source_path() noexcept;
handle module_builtins() noexcept;

/// Points to a count that changes whenever the namespace or the builtins of any module of the
/// package change, which one dictionary watcher shared by the package reports from the end of the
/// load on; to 0 while they are not watched (no watcher was free, or a change could not be
/// followed), when every name lookup reads the dictionaries.
extern const std::uint64_t* namespace_version;

/// Whether the value that a lookup of `name` finds now may be remembered: no change of the name
/// has been announced and not yet made.
bool lookup_can_be_remembered(handle name) noexcept;

/// `from module import name` at call time: always through the builtins' `__import__`, as the
/// statement in a function body does, then the name read as at load.
object import_from(const identifier& module, const identifier& name, location where = location::current());

/// Adds a traceback entry for `frame` at `line` to `exception`.
void add_traceback_entry(handle exception, PyObject* frame, int line) noexcept;

}  // namespace vornal::frame
