// Pcall: starting, controlling and looking at the children; stopping them
// when a call gives up is in stop_and_reap.cpp.
#include <errno.h>
#include <unistd.h>

#include "fanout/pcall.hpp"
#include "support/context.hpp"
#include "support/gil.hpp"
#include "support/imports.hpp"
#include "support/object.hpp"

namespace ombrel::fanout {
namespace {

constexpr const char* pcall_method_doc =
    "Class method for short-cut calling of Pcall: constructs the parallel call\n"
    "with the given arguments, wraps start() and join(), blocks, and returns the\n"
    "results of the parallel calls in the order in which they were called.";
constexpr const char* pids_doc = "The pids of all children, once they are all started.";
constexpr const char* start_doc = "Start all child worker processes.";
constexpr const char* terminate_doc =
    "Terminate all child processes. This may take a split second to take effect.\n"
    "A child that was never started is skipped.";
constexpr const char* kill_doc =
    "Kill all child processes with SIGKILL. A child whose exit status has\n"
    "already been collected is skipped: its pid may name another process now.";
constexpr const char* livings_doc = "All child processes that are currently alive.";

ref pcall(native_function& f, const bound_parameters<1>& a) {
    const module_state& st = state(f);
    auto [cls] = a;
    ref parallels = check(PyObject_Call(cls, a.varargs(), a.varkw()));
    try {
        ref ignored = call_method(parallels.get(), st.names[s_start]);
        ignored = call_method(parallels.get(), st.names[s_join]);
    } catch (const python_error&) {
        // Nobody else holds the call: its children must not outlive it.
        stop_and_reap(parallels.get(), st);
        throw;
    }
    return attr(parallels.get(), st.names[s_results]);
}

ref pids(native_function& f, const bound_parameters<1>& a) {
    const module_state& st = state(f);
    auto [self] = a;
    ref list = check(PyList_New(0));
    for_each_child(self, st, [&](PyObject* p) {
        check(PyList_Append(list.get(), attr(p, st.names[s_pid]).get()));
    });
    return check(PyList_AsTuple(list.get()));
}

ref livings(native_function& f, const bound_parameters<1>& a) {
    const module_state& st = state(f);
    auto [self] = a;
    only_where_started(self, st, "can only test a child process");
    ref list = check(PyList_New(0));
    for_each_child(self, st, [&](PyObject* p) {
        if (truth(call_method(p, st.names[s_is_alive]).get())) check(PyList_Append(list.get(), p));
    });
    return check(PyList_AsTuple(list.get()));
}

ref terminate(native_function& f, const bound_parameters<1>& a) {
    const module_state& st = state(f);
    auto [self] = a;
    only_where_started(self, st, "can only terminate a child process");
    for_each_child(self, st, [&](PyObject* p) {
        // A child whose start failed, or that comes after it, has nothing to end.
        if (attr(p, st.names[s_pid]).get() == Py_None) return;
        ref ignored = call_method(p, st.names[s_terminate]);
        mark_stopped(self, st);
    });
    return ref::borrow(Py_None);
}

ref kill(native_function& f, const bound_parameters<1>& a) {
    const module_state& st = state(f);
    auto [self] = a;
    only_where_started(self, st, "can only kill a child process");
    for_each_child(self, st, [&](PyObject* p) {
        // A collected child's pid may already belong to another process.
        if (attr(p, st.names[s_exitcode]).get() != Py_None) return;
        ref os_kill = attr(global(f.owner, st.names[s_os]).get(), st.names[s_kill]);
        ref pid = attr(p, st.names[s_pid]);
        ref sigkill = attr(global(f.owner, st.names[s_signal]).get(), st.names[s_SIGKILL]);
        PyObject* args[] = {pid.get(), sigkill.get()};
        ref ignored = check(PyObject_Vectorcall(os_kill.get(), args, 2, nullptr));
        mark_stopped(self, st);
    });
    return ref::borrow(Py_None);
}

// A slot for each child, made before the first fork; a call whose children
// cannot be counted, or that cannot map them, goes on without.
void open_reasons(PyObject* self, const module_state& st, reason_channel& reasons) {
    try {
        const Py_ssize_t n = PyObject_Size(attr(self, st.names[s__processes]).get());
        if (n < 0) throw python_error{};
        reasons.open(static_cast<std::size_t>(n));
    } catch (const python_error&) {
        drop_ordinary_error();
    }
}

// The code of multiprocessing's launcher, the function whose os.fork() makes
// each child (Popen._launch of multiprocessing.popen_fork, as loaded now), or
// None when it is no plain function: no fork is then the call's own.
ref launcher_code(native_function& f) {
    const module_state& st = state(f);
    ref popen =
        import_from(PyModule_GetDict(f.owner), "multiprocessing.popen_fork", st.names[s_Popen]);
    ref launch = attr(popen.get(), st.names[s__launch]);
    PyObject* found = nullptr;
    check(PyObject_GetOptionalAttr(launch.get(), st.names[s___code__], &found));
    ref code = ref::steal(found);
    if (code && PyCode_Check(code.get())) return code;
    return ref::borrow(Py_None);
}

ref start(native_function& f, const bound_parameters<1>& a) {
    const module_state& st = state(f);
    auto [self] = a;
    const collection_handle c = collection_of(self, st);
    const unsigned forked_before = c->forks.forks();
    // The thread ended inside (at interpreter exit) leaves no child running,
    // as an error would (see below).
    const at_thread_end kill_left([&] {
        if (c->forks.forks() != forked_before) kill_left_children(c->forks);
    });
    try {
        if (!c->forks.open()) raise_from_errno(errno);
        open_reasons(self, st, c->reasons);
        const reason_scope writing_reasons(c->reasons);
        if (c->starter == 0) c->starter = ::getpid();
        ref time = global(f.owner, st.names[s_time]);
        set_attr(self, st.names[s_starttime], call_method(time.get(), st.names[s_time]).get());
        const ref launcher = launcher_code(f);
        // with managed_handlers.tasklog.consolidate_next_forked_logfile(): ...
        ref handlers = global(f.owner, st.names[s_managed_handlers]);
        ref tasklog = attr(handlers.get(), st.names[s_tasklog]);
        ref manager = call_method(tasklog.get(), st.names[s_consolidate_next_forked_logfile]);
        with_context(manager.get(), st.names[s___enter__], st.names[s___exit__], [&] {
            for_each_child(self, st, [&](PyObject* p) {
                {
                    const signal_deferral deferred;
                    // One that came before is handled now, not inside.
                    check_signals();
                    const fork_gate gate(c->forks, p, launcher.get(), st.names[s_process_obj]);
                    ref ignored = call_method(p, st.names[s_start]);
                }
                // A signal deferred meanwhile is handled here, between two
                // children, where its exception leaves start() whole.
                check_signals();
            });
        });
        c->forks.close_writer();
    } catch (const python_error&) {
        c->forks.close_writer();
        // Only a start() that forked has children to stop: a second start()
        // refused at its first child leaves the first one's running.
        if (c->forks.forks() != forked_before) stop_and_reap(self, st);
        throw;
    }
    return ref::borrow(Py_None);
}

}  // namespace

void only_where_started(PyObject* self, const module_state& st, const char* message) {
    if (collection_of(self, st)->started_elsewhere()) raise(PyExc_AssertionError, message);
}

const function_def pcall_def{"pcall", "Pcall.pcall", pcall_method_doc,
                             parameter_list{{"cls"}, "args", {}, "kwargs"}, bound<pcall>};
const function_def pids_def{"pids", "Pcall.pids", pids_doc, parameter_list{{"self"}}, bound<pids>};
const function_def start_def{"start", "Pcall.start", start_doc, parameter_list{{"self"}},
                             bound<start>};
const function_def terminate_def{"terminate", "Pcall.terminate", terminate_doc,
                                 parameter_list{{"self"}}, bound<terminate>};
const function_def kill_def{"kill", "Pcall.kill", kill_doc, parameter_list{{"self"}}, bound<kill>};
const function_def livings_def{"livings", "Pcall.livings", livings_doc, parameter_list{{"self"}},
                               bound<livings>};

}  // namespace ombrel::fanout
