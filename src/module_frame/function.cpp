// Function objects: building them from a module's table, argument parsing with the interface's
// messages, and the attributes that introspection (inspect, help) reads.
#include "function.hpp"

#include "coroutine.hpp"
#include "calls.hpp"

#include <frameobject.h>

#include <new>
#include <string>
#include <string_view>

namespace vornal::frame {
namespace {

// The function type, created once by ready_function_type and stayed null until then; make_function
// allocates every function object from it.
PyTypeObject* function_type;

// A plain cast: every self that reaches these slots is an instance of function_type, whose layout
// is function_object.
function_object* as_function(PyObject* self) noexcept { return reinterpret_cast<function_object*>(self); }

// Gives the type word the docstring prints before a parameter that calls check. Both bool kinds
// print "bool", and `any` gives null so the docstring adds no prefix.
const char* checked_type_name(param_kind kind) noexcept {
    switch (kind) {
    case param_kind::str: return "str";
    case param_kind::dict: return "dict";
    case param_kind::boolean:
    case param_kind::truth: return "bool";
    case param_kind::integer: return "int";
    case param_kind::any: break;
    }
    return nullptr;
}

// ---- argument errors (kept out of the call path) ----

[[gnu::cold]] void positional_count_error(const function_object* f, const char* bound, Py_ssize_t expected,
                                          Py_ssize_t given) noexcept {
    // The bound is "exactly", "at most" or "at least", and %.1s adds the plural "s". For example,
    // expected 2 and given 3 with "exactly" reads "f() takes exactly 2 positional arguments (3
    // given)".
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", f->spec->name.text, bound,
                 expected, expected == 1 ? "" : "s", given);
}

// Raises the TypeError for a wrong argument type. When an expected type is passed and the value is
// an instance of a subclass of it, a note is added that explains that only the exact built-in type
// is accepted.
[[gnu::cold]] void incorrect_type_error(const char* name, const char* expected, handle given,
                                        PyTypeObject* expected_type) noexcept {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
                 given.type()->tp_name);
    // With no expected type, or a value outside that type, the bare TypeError stays as raised.
    if (!expected_type || !PyObject_TypeCheck(given.ptr(), expected_type)) return;
    // Takes the TypeError out so that add_note can run with no error pending.
    PyObject* error = PyErr_GetRaisedException();
    PyObject* note = PyUnicode_FromString(
        "This interface is stricter than PEP 484 type hints: it accepts only the built-in type itself "
        "and rejects instances of its subclasses.");
    if (note) {
        PyObject* added = PyObject_CallMethodOneArg(error, "add_note"_id.ptr(), note);
        Py_XDECREF(added);
        Py_DECREF(note);
    }
    // If making the note or calling add_note failed, that newer error stays pending and the
    // TypeError is released.
    if (PyErr_Occurred()) {
        Py_DECREF(error);
        return;
    }
    // Puts the TypeError, now carrying the note, back as the pending error.
    PyErr_SetRaisedException(error);
}

// ---- argument conversion ----

/// Converts an argument slot in place (owned reference); false with an error set on failure.
bool convert(const parameter& p, PyObject*& value) noexcept {
    // An optional parameter passes None through before any conversion or type check.
    if (value == Py_None && p.accepts_none) return true;
    switch (p.kind) {
    // Exact ints pass unchanged. Anything with __int__ or __index__ is converted, so True becomes
    // 1 and 2.5 becomes 2. Int subclasses also take this path, because they have nb_int.
    case param_kind::integer: {
        if (PyLong_CheckExact(value)) return true;
        if (!has_int_conversion(value)) {
            // Reaching here means the value has no integer conversion at all, so it cannot be an
            // int subclass and the note is pointless.
            incorrect_type_error(p.name, "int", value, nullptr);  // not a number: no subclass note
            return false;
        }
        PyObject* converted = to_int(value);
        if (!converted) return false;
        // Py_SETREF releases the slot's reference to the original value and stores the converted
        // one, which is why every slot must be owned by now.
        Py_SETREF(value, converted);
        return true;
    }
    // Any object becomes True or False by its truth value. None reaches here only when the
    // parameter does not accept it, and then it reads as False. A failing __bool__ returns false
    // with its error set.
    case param_kind::truth: {
        if (PyBool_Check(value)) return true;
        int truth = value == Py_None ? 0 : PyObject_IsTrue(value);
        if (truth < 0) return false;
        Py_SETREF(value, Py_NewRef(truth ? Py_True : Py_False));
        return true;
    }
    // The other kinds need no conversion and are left to `exact`.
    default:
        return true;
    }
}

/// The exact-type test that follows the conversions.
bool exact(const parameter& p, PyObject* value) noexcept {
    // Runs after every slot has been converted. An integer can still fail here when __int__ or
    // __index__ returned an int subclass. str, dict and bool accept only the exact type, and a
    // subclass instance gets the explanatory note.
    if (value == Py_None && p.accepts_none) return true;
    switch (p.kind) {
    case param_kind::str:
        if (PyUnicode_CheckExact(value)) return true;
        incorrect_type_error(p.name, "str", value, &PyUnicode_Type);
        return false;
    case param_kind::dict:
        if (PyDict_CheckExact(value)) return true;
        incorrect_type_error(p.name, "dict", value, &PyDict_Type);
        return false;
    case param_kind::boolean:
        if (PyBool_Check(value)) return true;
        incorrect_type_error(p.name, "bool", value, &PyBool_Type);
        return false;
    case param_kind::integer:
        if (PyLong_CheckExact(value)) return true;
        incorrect_type_error(p.name, "int", value, &PyLong_Type);
        return false;
    default:
        return true;
    }
}

/// Finds the parameter named by a keyword: interned names match by pointer, others by value.
Py_ssize_t parameter_index(const function_object* f, PyObject* key) noexcept {
    // make_function interns the parameter names, so keywords spelled in source usually match here
    // by identity, which avoids string comparison.
    for (Py_ssize_t i = 0; i < f->param_count; ++i)
        if (f->param_names[i] == key) return i;
    // The fallback pass compares by value, for keys built at run time. Keys are already known to
    // be str when this runs.
    for (Py_ssize_t i = 0; i < f->param_count; ++i)
        if (PyUnicode_Compare(f->param_names[i], key) == 0) return i;
    // -1 means no parameter has that name.
    return -1;
}

// Attaches a traceback entry at the function's definition line in the dotted frame, so the error
// is shown inside the function. It always returns null so callers can return it directly.
[[gnu::cold]] PyObject* argument_error(const function_object* f) noexcept {
    add_traceback(f, int(f->spec->name.where.line()), true);
    return nullptr;
}

/// Runs a plain body, reporting it to monitoring tools; null with the body's error set when it fails.
/// A tool's error in reporting the start or the return is raised in the body, at its start or in
/// place of the value, and leaves it as the body's own error.
PyObject* run_plain_body(function_object* f, PyObject** slots) noexcept {
    // Stays null on every failure path, so the leave report below chooses PYGEN_ERROR.
    PyObject* result = nullptr;
    if (f->monitoring.enter(f, entry::start) < 0) {
        add_traceback(f, 0, true);
    } else {
        try {
            // Lives only for the body's own run.
            plain_body_scope running(f);
            // A body that returns a null object reads as None, so a successful call always has an
            // owned result.
            result = f->spec->plain(arguments(slots)).release();
            if (!result) result = Py_NewRef(Py_None);
        } catch (error_already_set& error) {
            bool traced = error.traced();
            error.restore();
            if (!traced) add_traceback(f, error.line(), true);
        } catch (...) {
            // Any other C++ exception becomes a Python error rather than crossing the C boundary.
            set_error_from_cpp_exception("in a module body");
        }
    }
    // If the tool fails while being told of a return, the result is released. The tool's error
    // then becomes the body's error, with its own traceback entry, and the tool is told again that
    // the call ended in an error.
    if (f->monitoring.leave(f, result ? PYGEN_RETURN : PYGEN_ERROR, result) < 0 && result) {
        Py_CLEAR(result);
        add_traceback(f, 0, true);
        f->monitoring.leave(f, PYGEN_ERROR, nullptr);
    }
    return result;
}

// Owns the n references in slots. They are released on every path except a successful coroutine
// creation, where the new object keeps them.
PyObject* call_body(function_object* f, PyObject** slots) noexcept {
    Py_ssize_t n = f->param_count;
    // With no plain body, the spec describes a coroutine or generator. Calling only builds the
    // object, and the body runs later when it is driven.
    if (!f->spec->plain) {
        PyObject* coroutine = new_coroutine(f, slots, n);
        if (!coroutine)
            for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(slots[i]);
        return coroutine;
    }
    PyObject* result = nullptr;
    // A plain body that calls itself through a replaced name nests on the C stack: it fails with
    // RecursionError before it runs, where the stack would otherwise overflow.
    if (Py_EnterRecursiveCall("") == 0) {
        result = run_plain_body(f, slots);
        Py_LeaveRecursiveCall();
    }
    // Releasing the arguments can run finalizers. The scope keeps the call's own error state
    // unchanged across them.
    error_scope keep;
    for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(slots[i]);
    return result;
}

// The call entry stored in each function's vectorcall field. It parses positional and keyword
// arguments into one slot per parameter, fills defaults, converts and type-checks them, then hands
// the owned slots to call_body.
PyObject* vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    auto* f = as_function(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t n = f->param_count;
    // A function with no parameters rejects any argument and calls the body with no slots.
    if (n == 0) {
        if (nkw) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s", f->spec->name.text, "takes no keyword arguments");
            return argument_error(f);
        }
        if (nargs) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", f->spec->name.text, "takes no arguments", nargs);
            return argument_error(f);
        }
        return call_body(f, nullptr);
    }
    // Too many positionals is reported as "exactly" when every parameter is required, otherwise as
    // "at most".
    if (nargs > n) {
        positional_count_error(f, f->required_count == n ? "exactly" : "at most", n, nargs);
        return argument_error(f);
    }
    // A zeroed slot means "not given yet"; the limit max_parameters is the same one that sizes
    // param_names. Slots hold borrowed references until the pass that takes them.
    PyObject* slots[max_parameters] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", f->spec->name.text);
            return argument_error(f);
        }
        Py_ssize_t index = parameter_index(f, key);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f->spec->name.text, key);
            return argument_error(f);
        }
        // Catches a keyword that names a slot already filled positionally or by an earlier
        // keyword.
        if (slots[index]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", f->spec->name.text, key);
            return argument_error(f);
        }
        // Keyword values come after the positionals in the vectorcall array.
        slots[index] = args[nargs + k];
    }
    // Required parameters form the leading run that make_function counted. For example, with two
    // required parameters, f(1) reports "takes exactly 2 positional arguments (1 given)".
    for (Py_ssize_t i = 0; i < f->required_count; ++i) {
        if (!slots[i]) {
            positional_count_error(f, f->required_count == n ? "exactly" : "at least", f->required_count, nargs);
            return argument_error(f);
        }
    }
    // Missing optional parameters take the values fixed at definition in call_defaults, indexed by
    // their offset past the required ones, never __defaults__.
    for (Py_ssize_t i = f->required_count; i < n; ++i)
        if (!slots[i]) slots[i] = PyTuple_GET_ITEM(f->call_defaults, i - f->required_count);
    // From here every slot is owned, so convert can replace slots and call_body or the error path
    // can release them all.
    for (Py_ssize_t i = 0; i < n; ++i) Py_INCREF(slots[i]);
    bool ok = true;
    // Every conversion runs before any exact check. A conversion error in a later parameter is
    // therefore reported ahead of a type error in an earlier one.
    for (Py_ssize_t i = 0; ok && i < n; ++i) ok = convert(f->spec->params[i], slots[i]);
    for (Py_ssize_t i = 0; ok && i < n; ++i) ok = exact(f->spec->params[i], slots[i]);
    // All n slots are owned by now, so one loop releases them all.
    if (!ok) {
        for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(slots[i]);
        return argument_error(f);
    }
    return call_body(f, slots);
}

// ---- building ----

std::string default_text(const default_value& d) {
    // The text shown after "= " in the docstring. The required kind gives an empty string, but
    // docstring never asks for it.
    switch (d.kind) {
    case default_value::kind::none: return "None";
    case default_value::kind::boolean: return d.number ? "True" : "False";
    case default_value::kind::integer: return std::to_string(d.number);
    case default_value::kind::required: break;
    }
    return {};
}

// The value stored in call_defaults. The none kind and any other unlisted kind give None.
object default_object(const default_value& d) {
    switch (d.kind) {
    case default_value::kind::boolean: return boolean(d.number != 0);
    case default_value::kind::integer: return check(PyLong_FromLongLong(d.number));
    default: return none();
    }
}

/// "name(int a: int, str b: str | None = None) -> T", then the prose after a blank line. Built in
/// one buffer: every function's docstring is made at load.
std::string docstring(const function_spec& spec) {
    // For example, a function f with a required integer a annotated "int" and an optional str b
    // annotated "str | None" defaulting to None gives "f(int a: int, str b: str | None = None)".
    std::string text;
    // Reserves 256 bytes for the signature, plus the prose length, so most docstrings are built
    // without regrowing.
    text.reserve(256 + (spec.doc ? std::char_traits<char>::length(spec.doc) : 0));
    text += spec.name.text;
    text += '(';
    for (std::size_t i = 0; i < spec.param_count(); ++i) {
        const parameter& p = spec.params[i];
        if (i) text += ", ";
        // The type word appears only for parameters whose type calls actually check.
        if (const char* type = checked_type_name(p.kind)) (text += type) += ' ';
        text += p.name;
        if (p.annotation) (text += ": ") += p.annotation;
        if (p.fallback.kind != default_value::kind::required) (text += " = ") += default_text(p.fallback);
    }
    text += ')';
    if (spec.returns) (text += " -> ") += spec.returns;
    if (spec.doc) (text += "\n\n") += spec.doc;
    return text;
}

/// __annotations__ as the table declares them: parameters in order, then "return".
object annotations_of(const function_object* f) {
    // Keys are the interned parameter names, and parameters without an annotation are left out.
    object annotations = check(PyDict_New());
    for (Py_ssize_t i = 0; i < f->param_count; ++i) {
        if (!f->spec->params[i].annotation) continue;
        object text = check(PyUnicode_FromString(f->spec->params[i].annotation));
        check_status(PyDict_SetItem(annotations.ptr(), f->param_names[i], text.ptr()));
    }
    if (f->spec->returns) {
        object text = check(PyUnicode_FromString(f->spec->returns));
        check_status(PyDict_SetItem(annotations.ptr(), "return"_id.ptr(), text.ptr()));
    }
    return annotations;
}

/// co_varnames: the parameters, then the body's other declared locals.
object varnames_of(const function_object* f) {
    // Starts as a list because the number of extra locals is known only after splitting the
    // table's string; it becomes a tuple at the end.
    object varnames = check(PyList_New(f->param_count));
    for (Py_ssize_t i = 0; i < f->param_count; ++i) PyList_SET_ITEM(varnames.ptr(), i, Py_NewRef(f->param_names[i]));
    // `locals` is a space-separated name list. Repeated spaces give empty names, which are
    // skipped, so "x  y" adds x and y.
    for (std::string_view rest = f->spec->locals ? f->spec->locals : ""; !rest.empty();) {
        std::size_t end = rest.find(' ');
        std::string name(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (name.empty()) continue;
        check_status(PyList_Append(varnames.ptr(), check(PyUnicode_InternFromString(name.c_str())).ptr()));
    }
    return check(PyList_AsTuple(varnames.ptr()));
}

object code_object(const function_object* f, const char* name) {
    const function_spec& spec = *f->spec;
    // The same flags a Python function's code carries, plus the coroutine or generator flag that
    // matches the body.
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (spec.coroutine) flags |= CO_COROUTINE;
    if (spec.generator) flags |= CO_GENERATOR;
    object varnames = varnames_of(f);
    // PyCode_NewEmpty fixes the file and the definition line. Argument count, locals and flags can
    // only be set by `replace`, which returns a new code object.
    object empty = check(reinterpret_cast<PyObject*>(PyCode_NewEmpty(source_path(), name, int(spec.name.where.line()))));
    object replace = attr(empty, "replace"_id);
    object argcount = check(PyLong_FromSsize_t(Py_ssize_t(spec.param_count())));
    object nlocals = check(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames.ptr())));
    object flag_value = check(PyLong_FromLong(flags));
    return call_kw(replace, keywords<"co_argcount", "co_nlocals", "co_varnames", "co_flags">(), argcount, nlocals,
                   varnames, flag_value);
}

/// Fills `slot`, one of the function's parts made on first use, with what `build` makes; returns
/// it borrowed, or null. An error pending on entry is put back and stays the pending one (a failure
/// to build is then dropped); without one, a failure leaves its own error set.
template <class Build>
PyObject* build_once(PyObject*& slot, Build build) noexcept {
    // Building runs with no error pending, as the C API calls inside it require.
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* built = nullptr;
    try {
        built = build().release();
    } catch (error_already_set& error) {
        error.restore();
    } catch (...) {
        set_error_from_cpp_exception("while building a function's code object, frame or annotations");
    }
    // Code run while building (a collection, say) may have filled the slot already: keep that one.
    if (built && slot) Py_DECREF(built);
    else if (built) slot = built;
    // A failed build's error is cleared, so the error that was pending on entry is the one left
    // set.
    if (pending) {
        if (!built) PyErr_Clear();
        PyErr_SetRaisedException(pending);
    }
    // Borrowed: the reference belongs to the slot.
    return built ? slot : nullptr;
}

// ---- attributes ----

PyObject* get_code(PyObject* self, void*) noexcept { return Py_XNewRef(function_code(as_function(self))); }

// Rejects deletion (value null) and non-str values. str subclasses pass PyUnicode_Check.
int set_string(PyObject*& slot, PyObject* value, const char* message) noexcept {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(slot, Py_NewRef(value));
    return 0;
}

// name and qualname are set by make_function, and set_string never clears them, so the getters
// return them without a null test.
PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_string(as_function(self)->name, value, "__name__ must be set to a string object");
}
PyObject* get_qualname(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_string(as_function(self)->qualname, value, "__qualname__ must be set to a string object");
}

// Built on first read, then served from the slot.
PyObject* get_annotations(PyObject* self, void*) noexcept {
    auto* f = as_function(self);
    if (f->annotations) return Py_NewRef(f->annotations);
    return Py_XNewRef(build_once(f->annotations, [f] { return annotations_of(f); }));
}
// Deletion is rejected as well, since a null value fails the dict test.
int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (!value || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_NewRef(value));
    return 0;
}

/// Stores a new __defaults__ / __kwdefaults__; calls keep the values fixed at definition.
int set_unused_defaults(PyObject*& slot, PyObject* value, bool accepted, const char* type_message,
                        const char* warning) noexcept {
    // Deleting stores None. If warnings are turned into errors, the RuntimeWarning fails the call
    // and nothing is stored.
    if (!value) value = Py_None;
    if (value != Py_None && !accepted) {
        PyErr_SetString(PyExc_TypeError, type_message);
        return -1;
    }
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) return -1;
    Py_XSETREF(slot, Py_NewRef(value));
    return 0;
}

PyObject* get_defaults(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->defaults); }
int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
    return set_unused_defaults(as_function(self)->defaults, value, value && PyTuple_Check(value),
                               "__defaults__ must be set to a tuple object",
                               "changes to __defaults__ do not affect the values used in calls");
}
PyObject* get_kwdefaults(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->kwdefaults); }
int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
    return set_unused_defaults(as_function(self)->kwdefaults, value, value && PyDict_Check(value),
                               "__kwdefaults__ must be set to a dict object",
                               "changes to __kwdefaults__ do not affect the values used in calls");
}

// Attributes computed or checked on access; __dict__ uses the generic per-instance dictionary at
// the dict offset.
PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Fields read directly. The three offset members are read by PyType_FromSpec to set the type's
// dict, weakref and vectorcall offsets.
PyMemberDef members[] = {
    // Deleted, either reads as None (the older member kind), as a Python function's does.
    {"__module__", _Py_T_OBJECT, offsetof(function_object, module_name), 0, nullptr},
    {"__doc__", _Py_T_OBJECT, offsetof(function_object, doc), 0, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(function_object, globals), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(function_object, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(function_object, weakrefs), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(function_object, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Visits the type, because instances of a heap type hold a reference to it, and every field that
// `clear` drops. Names, parameter names and code are left to dealloc.
int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    auto* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->call_defaults);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->module_name);
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    Py_VISIT(f->frame);
    Py_VISIT(f->dotted_frame);
    return 0;
}

// Drops only the references that can join cycles, leaving name, qualname and param_names readable
// for repr and messages.
int clear(PyObject* self) noexcept {
    auto* f = as_function(self);
    Py_CLEAR(f->call_defaults);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->frame);
    Py_CLEAR(f->dotted_frame);
    return 0;
}

// Untracking comes first so the collector never sees a half-torn object. The type is released
// last, because tp_free still reads it.
void dealloc(PyObject* self) noexcept {
    auto* f = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    clear(self);
    for (Py_ssize_t i = 0; i < f->param_count; ++i) Py_CLEAR(f->param_names[i]);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    type->tp_free(self);
    Py_DECREF(type);
}

// Uses qualname, so a renamed __qualname__ shows in the repr.
PyObject* repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

/// Read through a class or an instance, the function is itself (no bound method), as a built-in
/// function is; being a descriptor makes introspection (inspect.isroutine, pydoc, doctest) list it
/// among the module's functions.
PyObject* descr_get(PyObject* self, PyObject*, PyObject*) noexcept { return Py_NewRef(self); }

/// Pickled by reference, as module-level functions are: `__module__` plus the qualified name.
PyObject* reduce(PyObject* self, PyObject*) noexcept { return Py_NewRef(as_function(self)->qualname); }

// __reduce__ returns a string, which pickle treats as a global name looked up under __module__.
PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// tp_call goes through PyVectorcall_Call, which uses the vectorcall field, so plain calls and
// vectorcalls share one path.
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

// Builds a frame with the module's globals and no locals, used only as the owner of traceback
// entries.
object frame_object(const function_object* f, handle code) {
    // A function cleared by the collector has let go of its namespace: no frame can show it.
    if (!f->globals) {
        PyErr_SetString(PyExc_SystemError, "the function's namespace was cleared");
        throw_error();
    }
    return check(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()), f->globals, nullptr)));
}

// For example, float has nb_int and passes, while str has neither slot and fails.
bool has_int_conversion(PyObject* value) noexcept {
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    return number && (number->nb_int || number->nb_index);
}

// Precondition: has_int_conversion(value) is true, so number is non-null. __int__ is preferred
// over __index__, and any int subclass is accepted as the result.
PyObject* to_int(PyObject* value) noexcept {
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    bool by_index = !number->nb_int;
    PyObject* converted = by_index ? number->nb_index(value) : number->nb_int(value);
    if (converted && !PyLong_Check(converted)) {
        PyErr_Format(PyExc_TypeError, "%s returned non-int (type %.200s)", by_index ? "__index__" : "__int__",
                     Py_TYPE(converted)->tp_name);
        Py_CLEAR(converted);
    }
    return converted;
}

// Allocates a function from a table entry. Every field is nulled before the object is tracked and
// owned by `result`, so a later throw frees it through dealloc with only null or valid fields.
object make_function(const function_spec& spec) {
    auto* f = PyObject_GC_New(function_object, function_type);
    if (!f) throw_error();
    auto n = Py_ssize_t(spec.param_count());
    f->vectorcall = vectorcall;
    f->spec = &spec;
    f->param_count = n;
    f->required_count = 0;
    // Counts the leading parameters without a fallback; for example, (required, required, default
    // None) gives 2.
    while (f->required_count < n && spec.params[f->required_count].fallback.kind == default_value::kind::required)
        ++f->required_count;
    for (auto& name : f->param_names) name = nullptr;
    f->call_defaults = f->name = f->qualname = f->module_name = f->doc = f->annotations = nullptr;
    f->defaults = f->kwdefaults = f->code = f->frame = f->dotted_frame = f->globals = f->dict = f->weakrefs = nullptr;
    // PyObject_GC_New only allocates, so the C++ member must be constructed in place.
    new (&f->monitoring) monitoring_scope();
    object result = object::steal(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(f);

    for (Py_ssize_t i = 0; i < n; ++i)
        f->param_names[i] = check(PyUnicode_InternFromString(spec.params[i].name)).release();
    // One entry for each optional parameter, in order.
    object defaults = check(PyTuple_New(n - f->required_count));
    for (Py_ssize_t i = f->required_count; i < n; ++i)
        PyTuple_SET_ITEM(defaults.ptr(), i - f->required_count, default_object(spec.params[i].fallback).release());
    std::string doc = docstring(spec);

    f->name = check(PyUnicode_InternFromString(spec.name.text)).release();
    f->qualname = Py_NewRef(f->name);
    f->module_name = Py_NewRef(module_name().ptr());
    f->doc = check(PyUnicode_FromStringAndSize(doc.data(), Py_ssize_t(doc.size()))).release();
    f->call_defaults = defaults.release();
    // __defaults__ starts as the same tuple that calls use, or None when there are no optional
    // parameters, as a Python function's does.
    f->defaults = Py_NewRef(n > f->required_count ? f->call_defaults : Py_None);
    f->kwdefaults = Py_NewRef(Py_None);
    f->globals = Py_NewRef(module_globals().ptr());
    return result;
}

// Borrowed from the cache, or null with an error set.
PyObject* function_code(function_object* f) noexcept {
    if (f->code) return f->code;
    return build_once(f->code, [f] { return code_object(f, f->spec->name.text); });
}

// Two cached frames: the plain one uses __code__, while the dotted one uses a separate code object
// named "module.name", so its traceback lines show the module.
PyObject* function_frame(const function_object* function, bool dotted) noexcept {
    // The frames are a cache filled on first use, not part of the function's value.
    auto* f = const_cast<function_object*>(function);
    PyObject*& slot = dotted ? f->dotted_frame : f->frame;
    if (slot) return slot;
    if (dotted) {
        return build_once(slot, [f] {
            std::string name = std::string(PyUnicode_AsUTF8(module_name().ptr())) + "." + f->spec->name.text;
            return frame_object(f, code_object(f, name.c_str()));
        });
    }
    return build_once(slot, [f] {
        PyObject* code = function_code(f);
        if (!code) throw_error();
        return frame_object(f, code);
    });
}

// A line of zero or less means the definition line.
void add_traceback(const function_object* function, handle exception, int line, bool dotted) noexcept {
    error_scope keep;  // a frame that cannot be built leaves no error behind
    if (PyObject* frame = function_frame(function, dotted))
        add_traceback_entry(exception, frame, line > 0 ? line : int(function->spec->name.where.line()));
}

// Takes the pending exception out, so building a frame does not see it, then sets it back with the
// new entry.
void add_traceback(const function_object* function, int line, bool dotted) noexcept {
    PyObject* exception = PyErr_GetRaisedException();
    add_traceback(function, exception, line, dotted);
    PyErr_SetRaisedException(exception);
}

// Idempotent. DISALLOW_INSTANTIATION means Python code cannot call the type, so instances come
// only from make_function.
bool ready_function_type() noexcept {
    if (function_type) return true;
    PyType_Spec spec{"vornal_api.python_api.function", int(sizeof(function_object)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                         Py_TPFLAGS_DISALLOW_INSTANTIATION,
                     slots};
    object type = object::steal(PyType_FromSpec(&spec));
    // The member only tells the type where calls go; as an attribute it would show a code address.
    if (!type || PyObject_DelAttrString(type.ptr(), "__vectorcalloffset__") < 0) return false;
    // The module keeps this reference for as long as it lives.
    function_type = reinterpret_cast<PyTypeObject*>(type.release());
    return true;
}

}  // namespace vornal::frame
