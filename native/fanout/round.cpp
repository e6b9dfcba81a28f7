#include "fanout/round.hpp"

#include <utility>

#include "support/object.hpp"

namespace ombrel::fanout {
namespace {

// Ends the current round with its outcome; the records read so far go with
// it, so a later join() starts from none.
void end_round(collection_state& c, bool failed, ref value) {
    ref records = check(PyDict_New());
    ref unindexed = check(PyList_New(0));
    c.outcomes.push_back({c.round, c.joining, failed, std::move(value)});
    c.joining = 0;
    ++c.round;
    std::swap(c.records, records);
    std::swap(c.unindexed, unindexed);
    c.repeated_index.reset();
}

}  // namespace

void decide(joiner& j, ref (*body)(joiner&)) {
    // The decision runs Python code (a note's str(), add_note): a join() made
    // from there would wait on its own thread for ever.
    if (j.c.deciding && j.c.decider == PyThread_get_thread_ident())
        raise(PyExc_RuntimeError,
              "Pcall.join() called while this thread's join() of the same call checks its "
              "records");
    while (j.c.deciding && !j.round_over()) pause_briefly();
    if (j.round_over()) return;
    j.c.deciding = true;
    j.c.decider = PyThread_get_thread_ident();
    const flag_guard deciding{j.c.deciding};
    ref value;
    bool failed = false;
    try {
        value = body(j);
    } catch (const python_error&) {
        value = ref::steal(PyErr_GetRaisedException());
        failed = true;
    }
    end_round(j.c, failed, std::move(value));
}

void take_outcome(joiner& j) {
    for (const auto& o : j.c.outcomes) {
        if (o.round != j.round) continue;
        if (o.failed) {
            PyErr_SetRaisedException(Py_NewRef(o.value.get()));
            throw python_error{};
        }
        set_attr(j.self, j.st.names[s_results], o.value.get());
        return;
    }
    raise(PyExc_SystemError, "Pcall.join: the outcome of its round is gone");
}

void leave(collection_state& c, std::uint64_t round) {
    if (round == c.round) {
        --c.joining;
        return;
    }
    for (std::size_t k = 0; k < c.outcomes.size(); ++k) {
        if (c.outcomes[k].round != round) continue;
        if (--c.outcomes[k].joining > 0) return;
        c.outcomes.erase(k);
        return;
    }
}

void share_with_the_round(collection_state& c, std::uint64_t round) {
    if (c.round != round || c.joining < 2 || c.deciding) return;
    ref raised = ref::steal(PyErr_GetRaisedException());
    try {
        end_round(c, true, ref::borrow(raised.get()));
    } catch (const python_error&) {
        PyErr_Clear();  // the round goes on; this join's exception stays its own
    }
    PyErr_SetRaisedException(raised.release());
}

}  // namespace ombrel::fanout
