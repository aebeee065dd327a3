// Execution events for sys.monitoring tools (cProfile, debuggers, coverage): each passage through
// a module function's body is reported with the function's own code object, as the interpreter
// reports the frames of Python functions. Without a listening tool a report costs a version check
// and a flag test; the code object is built only when a tool listens.
#pragma once

#include "object.hpp"

#include <cstdint>
#include <iterator>

namespace vornal::frame {

struct function_object;
PyObject* function_code(function_object* function) noexcept;

/// How a passage through a body begins: its first run or a later one.
enum class entry : std::uint8_t { start, resume };

/// How a report is made when a tool listens: as it comes (a coroutine makes its reports while it
/// is marked running instead).
struct as_it_comes {
    template <class Fire>
    int operator()(Fire fire) const noexcept {
        return fire();
    }
};

/// What the tools listen to for one function, brought up to date at every report.
class monitoring_scope {
public:
    /// Reports the beginning of a passage; -1 with an error set when a tool's callback fails.
    template <class Around = as_it_comes>
    int enter(function_object* function, entry kind, Around around = {}) noexcept {
        if (kind == entry::start)
            return report(start, function, around, [](PyMonitoringState* state, PyObject* code) {
                return PyMonitoring_FirePyStartEvent(state, code, 0);
            });
        return report(resume, function, around, [](PyMonitoringState* state, PyObject* code) {
            return PyMonitoring_FirePyResumeEvent(state, code, 0);
        });
    }

    /// Reports a passage that begins with `exception` thrown in (the tools read it as the pending
    /// error); -1 with an error set when a tool's callback fails.
    template <class Around = as_it_comes>
    int enter_thrown(function_object* function, PyObject* exception, Around around = {}) noexcept {
        return report(thrown, function, around, [exception](PyMonitoringState* state, PyObject* code) {
            PyErr_SetRaisedException(Py_NewRef(exception));
            int status = PyMonitoring_FirePyThrowEvent(state, code, 0);
            if (status == 0) Py_DECREF(PyErr_GetRaisedException());
            return status;
        });
    }

    /// Reports the end of a passage: `value` yielded or returned (borrowed), or the pending error
    /// raised in the body and unwinding out of it; -1 with an error set when a tool's callback fails.
    /// An error that a raise or unwind callback raises takes the place of the pending one, which
    /// goes on unwinding: the unwind is reported also after a failed raise report.
    template <class Around = as_it_comes>
    int leave(function_object* function, PySendResult outcome, PyObject* value, Around around = {}) noexcept {
        if (outcome == PYGEN_ERROR) {
            int raise_status = report_error(function, raised, around);
            int unwind_status = report_error(function, unwound, around);
            return raise_status < 0 || unwind_status < 0 ? -1 : 0;
        }
        if (outcome == PYGEN_NEXT)
            return report(yielded, function, around, [value](PyMonitoringState* state, PyObject* code) {
                return PyMonitoring_FirePyYieldEvent(state, code, 0, value);
            });
        return report(returned, function, around, [value](PyMonitoringState* state, PyObject* code) {
            return PyMonitoring_FirePyReturnEvent(state, code, 0, value);
        });
    }

private:
    enum : std::uint8_t { start, resume, thrown, yielded, returned, raised, unwound };
    static constexpr std::uint8_t events[] = {
        PY_MONITORING_EVENT_PY_START, PY_MONITORING_EVENT_PY_RESUME, PY_MONITORING_EVENT_PY_THROW,
        PY_MONITORING_EVENT_PY_YIELD, PY_MONITORING_EVENT_PY_RETURN, PY_MONITORING_EVENT_RAISE,
        PY_MONITORING_EVENT_PY_UNWIND,
    };
    // Tools that are not told of the passages: debuggers, and the two through which the
    // interpreter serves sys.setprofile and sys.settrace functions.
    static constexpr std::uint8_t hidden_tools = 1u << 0    // sys.monitoring.DEBUGGER_ID
                                               | 1u << 6    // the sys.setprofile tool
                                               | 1u << 7;   // the sys.settrace tool
    PyMonitoringState states[std::size(events)] = {};
    std::uint64_t version = 0;

    /// Reports the pending error as `event` (raised or unwound); the error stays pending (also when
    /// the code object cannot be built: the report is then left out).
    template <class Around>
    int report_error(function_object* function, std::uint8_t event, Around around) noexcept {
        return report(event, function, around, [event](PyMonitoringState* state, PyObject* code) {
            return event == raised ? PyMonitoring_FireRaiseEvent(state, code, 0)
                                   : PyMonitoring_FirePyUnwindEvent(state, code, 0);
        });
    }

    /// Reports `event` by `fire(state, code)`, made through `around`, when a tool listens to it:
    /// its result, 0 when none listens, -1 with an error set.
    template <class Around, class Fire>
    int report(std::uint8_t event, function_object* function, Around around, Fire fire) noexcept {
        PyObject* code;
        int status = listen(event, function, code);
        if (status <= 0) return status;
        status = around([&] { return fire(&states[event], code); });
        PyMonitoring_ExitScope();
        return status;
    }

    /// 1 when a tool listens to `event`, with `code` set to the function's code object (the scope
    /// is then entered: fire, then exit it), 0 when none does, -1 with an error set. The hidden
    /// tools are left out: they take the innermost Python frame for the code reported, and here
    /// that is the caller's; leaving out the tools rather than the thread keeps each passage whole
    /// for the others when a hook comes or goes while it runs. Nothing is reported while a tool's
    /// callback runs on the thread (the interpreter reports nothing for code run there, and a
    /// callback must not be entered again from within itself).
    int listen(std::uint8_t event, function_object* function, PyObject*& code) noexcept {
        if (PyMonitoring_EnterScope(states, &version, events, std::size(events)) < 0) return -1;
        states[event].active &= ~hidden_tools;
        if (states[event].active && !PyThreadState_GET()->tracing) {
            code = function_code(function);
            if (code) return 1;
            PyMonitoring_ExitScope();
            // A raise or unwind report is left out: the body's error, still pending, goes on.
            return event == raised || event == unwound ? 0 : -1;
        }
        PyMonitoring_ExitScope();
        return 0;
    }
};

}  // namespace vornal::frame
