/*
 * Gives a waiting join its short sleep without the GIL and its test of the clock against the start
 * time plus the timeout.
 */
#include "fanout/joiner.hpp"

#include <poll.h>

#include "support/gil.hpp"
#include "support/object.hpp"

namespace ombrel::fanout {

void pause_briefly() {
    without_gil("join.pause", []() noexcept { ::poll(nullptr, 0, 1); });
    // Runs pending signal handlers, so an exception from one can end the wait here.
    check_signals();
}

bool past_time_limit(native_function& f, PyObject* self) {
    const module_state& st = state(f);
    ref timeout = attr(self, st.names[s_timeout]);
    // None and 0 both mean no limit, and the clock is not read.
    if (!truth(timeout.get())) return false;
    ref now = call_method(global(f.owner, st.names[s_time]).get(), st.names[s_time]);
    try {
        ref limit = check(PyNumber_Add(timeout.get(), attr(self, st.names[s_starttime]).get()));
        // Strictly later: started at 100 with a timeout of 5, a join at exactly 105 is still in
        // time.
        return check(PyObject_RichCompareBool(now.get(), limit.get(), Py_GT)) != 0;
    } catch (const python_error&) {
        add_note_to_raised([&] {
            return check(PyUnicode_FromFormat(
                "while checking the time limit: timeout = %R (a number of seconds, or None)",
                timeout.get()));
        });
        throw;
    }
}

}  // namespace ombrel::fanout
