// Body operations shared by every module: name lookup, attribute access, result checks,
// raising, iteration, and the error carried through C++ code.
#include "calls.hpp"

#include <new>

namespace vornal::frame {

error_already_set::error_already_set(int line) : line_(line) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error reported without an exception set");
    exception_ = object::steal(PyErr_GetRaisedException());
}

void throw_error(location where) { throw error_already_set(int(where.line())); }

void set_error_from_cpp_exception(const char* context) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_Format(PyExc_SystemError, "unexpected C++ exception %s", context);
    }
}

bool constant::build_all() noexcept {
    for (constant* c = first_; c; c = c->next_)
        if (!c->value_ && !(c->value_ = c->make())) return false;
    return true;
}

PyObject* keyword_names::make() const noexcept {
    PyObject* tuple = PyTuple_New(Py_ssize_t(count_));
    for (std::size_t i = 0; tuple && i < count_; ++i) {
        PyObject* name = PyUnicode_InternFromString(names_[i]);
        if (!name) Py_CLEAR(tuple);
        else PyTuple_SET_ITEM(tuple, Py_ssize_t(i), name);
    }
    return tuple;
}

object look_up_global(const identifier& name, location where) {
    // A lookup can run code (a key's __eq__) that changes the namespaces: the value found is
    // remembered under the version from before the lookup, so such a change invalidates it.
    std::uint64_t version = *namespace_version;
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(module_globals().ptr(), name.ptr(), &value) < 0) throw_error(where);
    if (!value && PyDict_GetItemRef(module_builtins().ptr(), name.ptr(), &value) < 0) throw_error(where);
    if (value) {
        if (version && lookup_can_be_remembered(name)) name.cached_global = {value, version};
        return object::steal(value);
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    // As the interpreter does, the error names the name, from which a traceback suggests close ones.
    PyObject* error = PyErr_GetRaisedException();
    (void)PyObject_SetAttrString(error, "name", name.ptr());
    PyErr_SetRaisedException(error);
    throw_error(where);
}

namespace {

/// A descriptor's __get__ for `target.name` failed. An AttributeError it raised gets the name
/// and the object, unless it has them already, as the interpreter's attribute lookup gives them:
/// a traceback suggests close names from them.
[[noreturn, gnu::cold]] void descriptor_failed(handle target, const identifier& name, location where) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyObject* error = PyErr_GetRaisedException();
        auto* attribute_error = reinterpret_cast<PyAttributeErrorObject*>(error);
        if (PyErr_GivenExceptionMatches(error, PyExc_AttributeError) && !attribute_error->name &&
            !attribute_error->obj &&
            (PyObject_SetAttrString(error, "name", name.ptr()) < 0 ||
             PyObject_SetAttrString(error, "obj", target.ptr()) < 0)) {
            Py_DECREF(error);
            throw_error(where);
        }
        PyErr_SetRaisedException(error);
    }
    throw_error(where);
}

/// The result of a descriptor's __get__ for `target.name`.
inline object got(PyObject* value, handle target, const identifier& name, location where) {
    if (!value) [[unlikely]]
        descriptor_failed(target, name, where);
    return object::steal(value);
}

/// The entry `name` of the first class along the type's method resolution order that has it, as
/// it stands in that class's namespace (no descriptor applied yet); found through the type's
/// method cache, as the interpreter finds special methods; null when no class has it. The result
/// is remembered for the type's version tag, but only when the tag did not change during the
/// lookup, which may run code that changes the class (a namespace key's __eq__).
[[gnu::always_inline]] inline object type_entry(PyTypeObject* type, const identifier& name) {
    auto& [latest, previous] = name.cached_type_entries;
    unsigned int version_tag = type->tp_version_tag;
    if (version_tag) {
        if (version_tag == latest.version_tag) return object::borrow(latest.entry);
        if (version_tag == previous.version_tag) return object::borrow(previous.entry);
    }
    object entry = object::steal(_PyType_LookupRef(type, name.ptr()));
    if (version_tag && type->tp_version_tag == version_tag) {
        previous = latest;
        latest = {entry.ptr(), version_tag};
    }
    return entry;
}

/// The value of an object slot (`__slots__`) of `target`, read where the member descriptor says
/// it lives, as its __get__ would read it; null when the slot is empty or the member is of
/// another kind, is audited, or belongs to a class `target` is no instance of: its __get__ then
/// decides.
PyObject* filled_slot(handle descriptor, handle target) noexcept {
    auto* member_descriptor = reinterpret_cast<PyMemberDescrObject*>(descriptor.ptr());
    const PyMemberDef* member = member_descriptor->d_member;
    if (member->type != Py_T_OBJECT_EX || (member->flags & (Py_AUDIT_READ | Py_RELATIVE_OFFSET)) ||
        !PyObject_TypeCheck(target.ptr(), PyDescr_TYPE(member_descriptor)))
        return nullptr;
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(target.ptr()) + member->offset);
}

/// `target.name` for an object whose type keeps type's lookup, normally a class: unless its
/// metaclass has a data descriptor of the name, the entry along the class's own method resolution
/// order wins, through its __get__ without an instance (a classmethod binds, a staticmethod
/// unwraps). Anything else is left to the generic lookup.
[[gnu::noinline]] object class_attr(handle target, const identifier& name, location where) {
    auto* cls = reinterpret_cast<PyTypeObject*>(target.ptr());
    if (PyType_Check(target.ptr()) && PyType_HasFeature(cls, Py_TPFLAGS_READY)) {
        object meta_entry = type_entry(Py_TYPE(cls), name);
        if (!meta_entry || !meta_entry.type()->tp_descr_set) {
            if (object entry = type_entry(cls, name)) {
                descrgetfunc get = entry.type()->tp_descr_get;
                return get ? got(get(entry.ptr(), nullptr, target.ptr()), target, name, where) : entry;
            }
        }
    }
    return check(PyObject_GetAttr(target.ptr(), name.ptr()), where);
}

}  // namespace

object attr(handle target, const identifier& name, location where) {
    PyTypeObject* type = target.type();
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        // A data descriptor on the class (a slot, a property) comes before the instance's own
        // attributes: its __get__ is the whole lookup. A filled slot is read in place.
        if (object descriptor = type_entry(type, name)) {
            PyTypeObject* kind = descriptor.type();
            if (kind == &PyMemberDescr_Type) {
                if (PyObject* value = filled_slot(descriptor, target)) return object::borrow(value);
            }
            if (kind->tp_descr_get && kind->tp_descr_set)
                return got(kind->tp_descr_get(descriptor.ptr(), target.ptr(), reinterpret_cast<PyObject*>(type)),
                           target, name, where);
        }
    } else if (type->tp_getattro == PyType_Type.tp_getattro) {
        return class_attr(target, name, where);
    }
    return check(PyObject_GetAttr(target.ptr(), name.ptr()), where);
}

PyObject* vectorcall_method(const identifier& name, PyObject* const* args, std::size_t nargsf,
                            PyObject* kwnames) noexcept {
    PyTypeObject* type = Py_TYPE(args[0]);
    if (type->tp_getattro == PyObject_GenericGetAttr && !type->tp_dictoffset &&
        !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
        object method = type_entry(type, name);
        // The object stays in the arguments, so the slot before them is not ours to lend.
        if (method && PyType_HasFeature(method.type(), Py_TPFLAGS_METHOD_DESCRIPTOR))
            return PyObject_Vectorcall(method.ptr(), args, nargsf & ~PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    }
    return PyObject_VectorcallMethod(name.ptr(), args, nargsf, kwnames);
}

bool is_true(handle value, location where) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw_error(where);
    return truth;
}

bool equals(handle a, handle b, location where) {
    return is_true(check(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ), where), where);
}

bool is_instance(handle value, handle cls, location where) {
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    check_status(result, where);
    return result;
}

object attr_or(handle target, const identifier& name, handle fallback, location where) {
    PyObject* value = nullptr;
    check_status(PyObject_GetOptionalAttr(target.ptr(), name.ptr(), &value), where);
    return value ? object::steal(value) : object::borrow(fallback);
}

object item(handle container, handle key, location where) {
    return check(PyObject_GetItem(container.ptr(), key.ptr()), where);
}

object divide(handle a, handle b, location where) { return check(PyNumber_TrueDivide(a.ptr(), b.ptr()), where); }
object add(handle a, handle b, location where) { return check(PyNumber_Add(a.ptr(), b.ptr()), where); }
object number(long long value, location where) { return check(PyLong_FromLongLong(value), where); }
object list_of(handle iterable, location where) { return check(PySequence_List(iterable.ptr()), where); }

namespace {

[[noreturn, gnu::cold]] void unpack_error(Py_ssize_t expected, Py_ssize_t got, location where) {
    if (got > expected)
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
    else
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    throw_error(where);
}

}  // namespace

void unpack_into(handle value, object* out, Py_ssize_t count, location where) {
    PyObject* v = value.ptr();
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
        if (size != count) unpack_error(count, size, where);
        for (Py_ssize_t i = 0; i < count; ++i) out[i] = object::borrow(PySequence_Fast_GET_ITEM(v, i));
        return;
    }
    if (!Py_TYPE(v)->tp_iter && !PySequence_Check(v)) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        throw_error(where);
    }
    object iterator = check(PyObject_GetIter(v), where);
    for (Py_ssize_t i = 0; i < count; ++i) {
        out[i] = object::steal(PyIter_Next(iterator.ptr()));
        if (out[i]) continue;
        if (PyErr_Occurred()) throw_error(where);
        unpack_error(count, i, where);
    }
    object extra = object::steal(PyIter_Next(iterator.ptr()));
    if (extra) unpack_error(count, count + 1, where);
    if (PyErr_Occurred()) throw_error(where);
}

namespace {

[[noreturn, gnu::cold]] void unexpected_type(const char* format, const char* expected, handle value, location where) {
    PyErr_Format(PyExc_TypeError, format, expected, value.type()->tp_name);
    throw_error(where);
}

object expect_exact(object value, PyTypeObject* type, location where) {
    if (value.type() == type || value.is_none()) return value;
    unexpected_type("Expected %.42s, got %.200s", type->tp_name, value, where);
}

}  // namespace

object expect_list(object value, location where) { return expect_exact(std::move(value), &PyList_Type, where); }
object expect_str(object value, location where) { return expect_exact(std::move(value), &PyUnicode_Type, where); }
object expect_dict(object value, location where) { return expect_exact(std::move(value), &PyDict_Type, where); }

object expect_int(object value, location where) {
    if (PyLong_CheckExact(value.ptr()) || value.is_none()) return value;
    if (!has_int_conversion(value.ptr())) unexpected_type("Expected %.5s, got %.200s", "int", value, where);
    object converted = check(to_int(value.ptr()), where);
    if (!PyLong_CheckExact(converted.ptr())) unexpected_type("Expected %.5s, got %.200s", "int", converted, where);
    return converted;
}

object assigned(object local, const char* name, location where) {
    if (local) return local;
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", name);
    throw_error(where);
}

bool exception_matches(handle exception, handle cls, location where) {
    bool valid = PyExceptionClass_Check(cls.ptr());
    if (PyTuple_Check(cls.ptr())) {
        valid = true;
        for (Py_ssize_t i = 0; valid && i < PyTuple_GET_SIZE(cls.ptr()); ++i)
            valid = PyExceptionClass_Check(PyTuple_GET_ITEM(cls.ptr(), i));
    }
    if (!valid) {
        PyErr_SetString(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
        throw_error(where);
    }
    return PyErr_GivenExceptionMatches(exception.ptr(), cls.ptr());
}

namespace {

/// What `raise value` raises: an exception class called without arguments, as the statement
/// calls it, anything else as it is.
object raised_exception(handle value, location where) {
    if (!PyExceptionClass_Check(value.ptr())) return object::borrow(value);
    object instance = check(PyObject_CallNoArgs(value.ptr()), where);
    if (PyExceptionInstance_Check(instance.ptr())) return instance;
    PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                 value.ptr(), reinterpret_cast<PyObject*>(instance.type()));
    throw_error(where);
}

[[noreturn]] void raise_exception(handle raised, location where) {
    if (PyExceptionInstance_Check(raised.ptr()))
        PyErr_SetObject(reinterpret_cast<PyObject*>(raised.type()), raised.ptr());
    else
        PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
    throw_error(where);
}

}  // namespace

void raise(handle value, location where) { raise_exception(raised_exception(value, where), where); }

void raise_from(handle value, handle cause, location where) {
    object raised = raised_exception(value, where);
    if (PyExceptionInstance_Check(raised.ptr())) PyException_SetCause(raised.ptr(), Py_NewRef(cause.ptr()));
    raise_exception(raised, where);
}

items::items(handle iterable, location where) : where_(where) {
    PyObject* i = iterable.ptr();
    if (PyList_CheckExact(i) || PyTuple_CheckExact(i)) {
        sequence_ = object::borrow(iterable);
        expected_count_ = PySequence_Fast_GET_SIZE(i);
        return;
    }
    PyTypeObject* type = iterable.type();
    if (type == &PyDict_Type || type == &PyDictItems_Type || type == &PyDictKeys_Type || type == &PyDictValues_Type)
        expected_count_ = PyObject_Size(i);
    iterator_ = check(PyObject_GetIter(i), where);
}

object list_with_room(Py_ssize_t capacity, location where) {
    object list = check(PyList_New(capacity), where);
    Py_SET_SIZE(list.ptr(), 0);
    return list;
}

items::iterator& items::iterator::operator++() {
    items& source = *owner_;
    if (source.sequence_) {
        PyObject* s = source.sequence_.ptr();
        bool is_list = PyList_CheckExact(s);
        Py_ssize_t size = is_list ? PyList_GET_SIZE(s) : PyTuple_GET_SIZE(s);
        if (source.index_ < size) {
            current_ = object::borrow(is_list ? PyList_GET_ITEM(s, source.index_) : PyTuple_GET_ITEM(s, source.index_));
            ++source.index_;
            return *this;
        }
    } else {
        // Dropped first, as the interpreter drops it: an iterator may then hand out the same
        // object again (a dict's items iterator reuses its pair).
        current_.reset();
        current_ = object::steal(PyIter_Next(source.iterator_.ptr()));
        if (current_) return *this;
        if (PyErr_Occurred()) throw_error(source.where_);
    }
    owner_ = nullptr;
    current_.reset();
    return *this;
}

void append_piece(PyUnicodeWriter* writer, const char* literal, location where) {
    check_status(PyUnicodeWriter_WriteUTF8(writer, literal, -1), where);
}

void append_piece(PyUnicodeWriter* writer, handle value, location where) {
    if (PyUnicode_CheckExact(value.ptr())) {
        check_status(PyUnicodeWriter_WriteStr(writer, value.ptr()), where);
        return;
    }
    object text = check(PyObject_Format(value.ptr(), nullptr), where);
    check_status(PyUnicodeWriter_WriteStr(writer, text.ptr()), where);
}

namespace {

/// The TypeError of `with` (or `async with`) for a missing special method; when the object has
/// both methods of the other statement, it says so, as the interpreter does.
[[noreturn, gnu::cold]] void missing_special_method(handle target, const identifier& name, bool asynchronous,
                                                    location where) {
    const char* protocol = asynchronous ? "asynchronous context manager" : "context manager";
    const identifier& other_enter = asynchronous ? "__enter__"_id : "__aenter__"_id;
    const identifier& other_exit = asynchronous ? "__exit__"_id : "__aexit__"_id;
    if (type_entry(target.type(), other_enter) && type_entry(target.type(), other_exit))
        PyErr_Format(PyExc_TypeError,
                     "'%T' object does not support the %s protocol (missed %U method) but it supports the %s "
                     "protocol. Did you mean to use '%s'?",
                     target.ptr(), protocol, name.ptr(),
                     asynchronous ? "context manager" : "asynchronous context manager",
                     asynchronous ? "with" : "async with");
    else
        PyErr_Format(PyExc_TypeError, "'%T' object does not support the %s protocol (missed %U method)",
                     target.ptr(), protocol, name.ptr());
    throw_error(where);
}

}  // namespace

special_method::special_method(handle target, const identifier& name, bool asynchronous, location where)
    : callable(type_entry(target.type(), name)), unbound(false) {
    if (!callable) missing_special_method(target, name, asynchronous, where);
    if (PyType_HasFeature(callable.type(), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        unbound = true;
        return;
    }
    descrgetfunc bind = callable.type()->tp_descr_get;
    if (bind) callable = check(bind(callable.ptr(), target.ptr(), reinterpret_cast<PyObject*>(target.type())), where);
}

object exit_call(handle exit, bool unbound, handle manager, handle exception, location where) {
    object traceback = object::steal(PyException_GetTraceback(exception.ptr()));
    return call_special(exit, unbound, manager, where, handle(reinterpret_cast<PyObject*>(exception.type())),
                        exception, traceback ? handle(traceback) : handle(Py_None));
}

}  // namespace vornal::frame
