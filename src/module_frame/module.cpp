// Module initialisation (create and exec steps), import-time binding of outside names, and the
// traceback entries that show where in a module an error passed.
#include "module.hpp"

#include <frameobject.h>

#include <string>
#include <string_view>

namespace vornal::frame {
namespace {

const std::uint64_t unwatched = 0;

/// The one module this shared library defines, kept for the life of the process.
struct module_state {
    const module_info* info = nullptr;
    PyModuleDef_Slot slots[3] = {};
    PyModuleDef definition = {};
    PyObject* module = nullptr;  // set once the exec step has begun, cleared if it fails
    PyObject* globals = nullptr;
    PyObject* builtins = nullptr;  // the builtins module's namespace
    PyObject* name = nullptr;
    std::int64_t interpreter = -1;
} state;

/// Copies one attribute of the module spec into the namespace; a missing one is skipped.
void copy_spec_attribute(handle spec, const identifier& from, handle module, const identifier& to,
                         bool skip_none = false) {
    PyObject* value = nullptr;
    check_status(PyObject_GetOptionalAttr(spec.ptr(), from.ptr(), &value));
    object owned = object::steal(value);
    if (!owned || (skip_none && owned.is_none())) return;
    check_status(PyObject_SetAttr(module.ptr(), to.ptr(), owned.ptr()));
}

PyObject* create(PyObject* spec, PyModuleDef*) noexcept {
    std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) return nullptr;
    if (state.interpreter == -1) {
        state.interpreter = interpreter;
    } else if (state.interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (state.module) return Py_NewRef(state.module);
    if (!constant::build_all()) return nullptr;
    try {
        object name = check(PyObject_GetAttrString(spec, "name"));
        object module = check(PyModule_NewObject(name.ptr()));
        copy_spec_attribute(spec, "loader"_id, module, "__loader__"_id);
        copy_spec_attribute(spec, "origin"_id, module, "__file__"_id);
        copy_spec_attribute(spec, "parent"_id, module, "__package__"_id);
        copy_spec_attribute(spec, "submodule_search_locations"_id, module, "__path__"_id, true);
        return module.release();
    } catch (error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

bool version_matches() noexcept {
    int major = int((Py_Version >> 24) & 0xff), minor = int((Py_Version >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION,
                            state.info->name, "does not match", major, minor) == 0;
}

/// Everything of the exec step that can fail before the top-level statements run.
bool prepare(PyObject* module) noexcept {
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (!builtins) return false;
    int status = PyModule_AddObjectRef(module, "__builtins__", builtins);
    if (!state.builtins) state.builtins = Py_NewRef(PyModule_GetDict(builtins));
    Py_DECREF(builtins);
    if (status < 0 || !version_matches()) return false;
    if (!state.name && !(state.name = PyUnicode_FromString(state.info->name))) return false;
    if (!ready_function_type()) return false;
    PyObject* existing = nullptr;
    return PyDict_SetDefaultRef(PyImport_GetModuleDict(), state.name, module, &existing) >= 0 &&
           (Py_XDECREF(existing), true);
}

/// One dictionary watcher serves every module of the package in the interpreter: the first one
/// loaded adds it and leaves this record in the interpreter's dictionary for the others. The
/// interpreter has only a few watchers, and other libraries need them too.
///
/// The interpreter reports a change before it makes it, and a watcher added after this one may
/// run code that looks the name up in between: a value found then is the one about to go. So the
/// record keeps the last announced change until it shows in the dictionary; until then a lookup
/// of its key (of any name, for a change of the whole dictionary) is not remembered. A change
/// announced while another is still to be made cannot be followed that way: from then on no
/// lookup is remembered (the version stays 0). Changes of keys that are not strings concern no
/// name.
struct namespace_watch {
    int watcher;
    std::uint64_t version;
    PyDict_WatchEvent event;
    PyObject* dict;       // of the change to be made, null when there is none; never read
    PyObject* key;        // owned; null for a change of the whole dictionary
    PyObject* new_value;  // compared, never read
};

namespace_watch first_watch{-1, 1, PyDict_EVENT_ADDED, nullptr, nullptr, nullptr};
namespace_watch* package_watch = nullptr;  // the record that this module's lookups follow

bool same_key(PyObject* entry_key, PyObject* key) noexcept {
    return entry_key == key || (PyUnicode_Check(entry_key) && PyUnicode_Equal(entry_key, key) == 1);
}

/// Whether the announced change shows in its dictionary. The entries are compared by identity
/// and string contents, so that no key's __eq__ runs.
bool change_made(const namespace_watch& watch) noexcept {
    Py_ssize_t position = 0;
    PyObject *key, *value;
    switch (watch.event) {
        case PyDict_EVENT_ADDED:
        case PyDict_EVENT_MODIFIED:
            while (PyDict_Next(watch.dict, &position, &key, &value))
                if (value == watch.new_value && same_key(key, watch.key)) return true;
            return false;
        case PyDict_EVENT_DELETED:
            while (PyDict_Next(watch.dict, &position, &key, &value))
                if (same_key(key, watch.key)) return false;
            return true;
        case PyDict_EVENT_CLEARED:
            return PyDict_GET_SIZE(watch.dict) == 0;
        default:  // cloned into the empty dictionary
            return PyDict_GET_SIZE(watch.dict) != 0;
    }
}

void forget_pending_change(namespace_watch& watch) noexcept {
    watch.dict = nullptr;
    Py_CLEAR(watch.key);
}

int namespace_changed(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* new_value) noexcept {
    namespace_watch& watch = first_watch;
    if (!watch.version || event == PyDict_EVENT_DEALLOCATED) return 0;
    if (watch.dict) {
        bool made = change_made(watch);
        forget_pending_change(watch);
        if (!made) {
            watch.version = 0;
            return 0;
        }
    }
    ++watch.version;
    if (event == PyDict_EVENT_CLONED) key = nullptr;  // it gives the source dictionary there
    if (key && !PyUnicode_Check(key)) return 0;
    watch.event = event;
    watch.dict = dict;
    watch.key = Py_XNewRef(key);
    watch.new_value = new_value;
    return 0;
}

constexpr const char* watch_key = "vornal_api.python_api.namespace_watch";

/// The package's watcher record: found in the interpreter's dictionary, or this module's own,
/// added there with a newly added watcher; null with an error set when neither can be had.
namespace_watch* shared_watch() noexcept {
    PyObject* interpreter_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!interpreter_dict) return nullptr;
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(interpreter_dict, watch_key, &found) < 0) return nullptr;
    if (found) {
        auto* watch = static_cast<namespace_watch*>(PyCapsule_GetPointer(found, watch_key));
        Py_DECREF(found);
        return watch;
    }
    int watcher = PyDict_AddWatcher(namespace_changed);
    if (watcher < 0) return nullptr;
    PyObject* capsule = PyCapsule_New(&first_watch, watch_key, nullptr);
    if (!capsule || PyDict_SetItemString(interpreter_dict, watch_key, capsule) < 0) {
        Py_XDECREF(capsule);
        PyObject* error = PyErr_GetRaisedException();
        if (PyDict_ClearWatcher(watcher) < 0) PyErr_Clear();
        PyErr_SetRaisedException(error);
        return nullptr;
    }
    Py_DECREF(capsule);
    first_watch.watcher = watcher;
    return &first_watch;
}

/// Starts watching the namespace and the builtins, so that name lookups can be remembered. When
/// no watcher can be had, lookups are not remembered.
void watch_namespaces() noexcept {
    namespace_watch* watch = shared_watch();
    if (watch && PyDict_Watch(watch->watcher, state.globals) == 0 && PyDict_Watch(watch->watcher, state.builtins) == 0) {
        namespace_version = &watch->version;
        package_watch = watch;
        return;
    }
    PyErr_Clear();
}

/// A frame in the module's namespace for traceback entries of `code` (those of the load).
PyObject* traceback_frame(PyObject* code) noexcept {
    return reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), state.globals, nullptr));
}

[[gnu::cold]] void add_init_traceback(int line) noexcept {
    // On the stack: a load can fail because the C++ heap is exhausted, and this must not throw.
    char name[256];
    PyOS_snprintf(name, sizeof name, "init %s", state.info->name);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, name);
    PyObject* exception = PyErr_GetRaisedException();
    PyCodeObject* code = PyCode_NewEmpty(state.info->source, name, line);
    PyObject* frame = code ? traceback_frame(reinterpret_cast<PyObject*>(code)) : nullptr;
    Py_XDECREF(code);
    PyErr_Clear();  // without an entry the original error is still the one to report
    if (frame) add_traceback_entry(exception, frame, line);
    Py_XDECREF(frame);
    PyErr_SetRaisedException(exception);
}

/// Removes `module`'s entry from sys.modules, if it is there under the module's name, keeping
/// the pending error.
void forget_registration(PyObject* module) noexcept {
    if (!state.name) return;
    error_scope failure;  // what goes wrong here gives way to the load's own error
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* entry = nullptr;
    if (PyDict_GetItemRef(modules, state.name, &entry) > 0 && entry == module) PyDict_DelItem(modules, state.name);
    Py_XDECREF(entry);
}

int exec(PyObject* module) noexcept {
    if (state.module) {
        if (state.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     state.info->short_name);
        return -1;
    }
    // The module lives for the rest of the process, also when sys.modules lets go of it.
    state.module = Py_NewRef(module);
    state.globals = PyModule_GetDict(module);
    module_builder builder;
    try {
        if (!prepare(module)) throw error_already_set(0);
        state.info->statements(builder);
        check_status(PyObject_SetAttr(module, "__test__"_id.ptr(), check(PyDict_New()).ptr()));
        watch_namespaces();
        return 0;
    } catch (error_already_set& error) {
        error.restore();
    } catch (...) {
        set_error_from_cpp_exception("while loading a module");
    }
    add_init_traceback(builder.line());
    // A failed module is forgotten, so that a later import starts afresh: also its entry in
    // sys.modules, which an importer that did not make it (a loader called directly) leaves.
    forget_registration(module);
    Py_CLEAR(state.module);
    state.globals = nullptr;
    return -1;
}

/// `__import__(name, globals, locals, fromlist, 0)` as an import statement makes the call: through
/// the builtins' `__import__`, so that a replacement (an import hook of a test) sees it too.
/// `locals` is the namespace for a statement at module level, None in a function body.
object import_statement(handle name, handle fromlist, handle locals, int line) {
    PyObject* import_function = PyDict_GetItemWithError(state.builtins, "__import__"_id.ptr());
    if (!import_function) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        throw error_already_set(line);
    }
    object held = object::borrow(import_function);  // a replacement may drop itself from the builtins
    object level = object::steal(PyLong_FromLong(0));
    if (!level) throw error_already_set(line);
    PyObject* args[] = {name.ptr(), state.globals, locals.ptr(), fromlist.ptr(), level.ptr()};
    PyObject* imported = PyObject_Vectorcall(import_function, args, std::size(args), nullptr);
    if (!imported) throw error_already_set(line);
    return object::steal(imported);
}

/// The module M of `from M import ...` at load: the loaded one if it has every name, else imported.
object from_module(handle module_name, handle names, int line) {
    PyObject* loaded = nullptr;
    if (PyDict_GetItemRef(PyImport_GetModuleDict(), module_name.ptr(), &loaded) < 0) throw error_already_set(line);
    object module = object::steal(loaded);
    if (module) {
        bool complete = true;
        for (Py_ssize_t i = 0; complete && i < PyTuple_GET_SIZE(names.ptr()); ++i) {
            int has = PyObject_HasAttrWithError(module.ptr(), PyTuple_GET_ITEM(names.ptr(), i));
            if (has < 0) throw error_already_set(line);
            complete = has;
        }
        if (complete) return module;
    }
    return import_statement(module_name, names, state.globals, line);
}

/// Reads `name` from M, falling back to an already loaded submodule "M.name".
object imported_attribute(handle module, handle module_name, handle name, int line) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(module.ptr(), name.ptr(), &value) < 0) throw error_already_set(line);
    if (value) return object::steal(value);
    object full_name = object::steal(PyUnicode_FromFormat("%U.%U", module_name.ptr(), name.ptr()));
    if (!full_name) throw error_already_set(line);
    if (PyDict_GetItemRef(PyImport_GetModuleDict(), full_name.ptr(), &value) < 0) throw error_already_set(line);
    if (!value) {
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name.ptr());
        throw error_already_set(line);
    }
    return object::steal(value);
}

}  // namespace

PyObject* define_module(const module_info& info) noexcept {
    if (!state.info) {
        state.info = &info;
        state.slots[0] = {Py_mod_create, reinterpret_cast<void*>(create)};
        state.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(exec)};
        state.definition = {PyModuleDef_HEAD_INIT, info.name, nullptr, 0, nullptr, state.slots,
                            nullptr, nullptr, nullptr};
    }
    return PyModuleDef_Init(&state.definition);
}

void module_builder::import(const char* module, location where) {
    line_ = int(where.line());
    object name = check(PyUnicode_FromString(module), where);
    object top = import_statement(name, none(), state.globals, line_);
    std::string_view dotted(module);
    std::string bound(dotted.substr(0, dotted.find('.')));
    check_status(PyDict_SetItemString(state.globals, bound.c_str(), top.ptr()), where);
}

void module_builder::from(const char* module, std::initializer_list<imported_name> names, location where) {
    int line = line_ = int(where.line());
    object module_name = check(PyUnicode_FromString(module), where);
    object name_tuple = check(PyTuple_New(Py_ssize_t(names.size())), where);
    Py_ssize_t i = 0;
    for (const imported_name& n : names)
        PyTuple_SET_ITEM(name_tuple.ptr(), i++, check(PyUnicode_InternFromString(n.name), where).release());
    object source = from_module(module_name, name_tuple, line);
    i = 0;
    for (const imported_name& n : names) {
        handle name = PyTuple_GET_ITEM(name_tuple.ptr(), i++);
        object value = imported_attribute(source, module_name, name, line);
        // A name bound as itself goes in under the interned string already made for the import.
        object bound = n.as ? check(PyUnicode_InternFromString(n.as), where) : object::borrow(name);
        if (PyDict_SetItem(state.globals, bound.ptr(), value.ptr()) < 0) throw error_already_set(line);
    }
}

void module_builder::set(const char* name, object (*compute)(), location where) {
    line_ = int(where.line());
    object value = compute();
    check_status(PyDict_SetItemString(state.globals, name, value.ptr()), where);
}

void module_builder::def(const function_spec& spec, location where) {
    line_ = int(where.line());
    object function = make_function(spec);
    // Bound under the function's own interned name, which spares making and interning another.
    handle name = reinterpret_cast<function_object*>(function.ptr())->name;
    check_status(PyDict_SetItem(state.globals, name.ptr(), function.ptr()), where);
}

const std::uint64_t* namespace_version = &unwatched;

bool lookup_can_be_remembered(handle name) noexcept {
    namespace_watch* watch = package_watch;
    if (!watch || !watch->dict) return true;
    if (change_made(*watch)) {
        forget_pending_change(*watch);
        return true;
    }
    return watch->key && !same_key(watch->key, name.ptr());
}

handle module_globals() noexcept { return state.globals; }
handle module_name() noexcept { return state.name; }
const char* source_path() noexcept { return state.info->source; }
handle module_builtins() noexcept { return state.builtins; }

object import_from(const identifier& module, const identifier& name, location where) {
    int line = int(where.line());
    object names = check(PyTuple_Pack(1, name.ptr()), where);
    return imported_attribute(import_statement(module, names, none(), line), module, name, line);
}

void add_traceback_entry(handle exception, PyObject* frame, int line) noexcept {
    error_scope keep;
    PyObject* next = PyException_GetTraceback(exception.ptr());
    PyObject* lasti = PyLong_FromLong(-1);
    PyObject* lineno = lasti ? PyLong_FromLong(line) : nullptr;
    if (lineno) {
        // An entry whose instruction offset is unknown (-1) shows the line it is given.
        PyObject* args[] = {next ? next : Py_None, frame, lasti, lineno};
        PyObject* entry = PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyTraceBack_Type), args, 4, nullptr);
        if (entry) {
            PyException_SetTraceback(exception.ptr(), entry);
            Py_DECREF(entry);
        }
    }
    Py_XDECREF(lineno);
    Py_XDECREF(lasti);
    Py_XDECREF(next);
}

}  // namespace vornal::frame
