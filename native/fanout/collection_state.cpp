/*
 * Puts heap-allocated C++ objects under Python reference counting: each goes into a named capsule
 * whose destructor deletes it. What callers get back pairs a reference to that capsule with the
 * raw pointer, so the pointer stays valid while the reference is held. A reader is wrapped once,
 * whereas a call's state is looked up on the Python object first and built and stored when absent.
 */
#include "fanout/collection_state.hpp"

#include "support/error.hpp"
#include "support/object.hpp"

namespace ombrel::fanout {
namespace {

// The capsule keeps this pointer, not a copy, so the string must have static lifetime.
constexpr const char* reader_capsule = "ombrel.async_.fanout.reader";
constexpr const char* collection_capsule = "ombrel.async_.fanout.collection";

void destroy_reader(PyObject* capsule) {
    delete static_cast<queue_reader*>(PyCapsule_GetPointer(capsule, reader_capsule));
}

void destroy_collection(PyObject* capsule) {
    delete static_cast<collection_state*>(PyCapsule_GetPointer(capsule, collection_capsule));
}

}  // namespace

shared_reader shared_reader::make(queue_reader&& made) {
    auto* reader = new queue_reader(std::move(made));
    ref owner = ref::steal(PyCapsule_New(reader, reader_capsule, destroy_reader));
    // With no capsule there is no destructor to run, so the reader is deleted by hand.
    if (!owner) {
        delete reader;
        throw python_error{};
    }
    return shared_reader(std::move(owner), reader);
}

collection_handle collection_of(PyObject* self, const module_state& st) {
    // An empty handle when there is none yet.
    auto stored = [&]() -> collection_handle {
        PyObject* found = nullptr;
        check(PyObject_GetOptionalAttr(self, st.names[s__collection], &found));
        ref capsule = ref::steal(found);
        if (!capsule) return {};
        // The name check comes before the cast, so a capsule holding another type is rejected.
        if (!PyCapsule_IsValid(capsule.get(), collection_capsule))
            raise_format(PyExc_TypeError,
                         "Pcall._collection must be the call's own collection state, not %.200s",
                         Py_TYPE(capsule.get())->tp_name);
        auto* state =
            static_cast<collection_state*>(PyCapsule_GetPointer(capsule.get(), collection_capsule));
        return collection_handle(std::move(capsule), state);
    };
    if (collection_handle existing = stored()) return existing;

    auto* made = new collection_state;
    ref owner = ref::steal(PyCapsule_New(made, collection_capsule, destroy_collection));
    if (!owner) {
        delete made;
        throw python_error{};
    }
    // The capsule owns the state by now, so a throw here frees it through owner. The containers
    // are filled before the attribute is set, so no other thread finds them null.
    made->reported = check(PySet_New(nullptr));
    made->records = check(PyDict_New());
    made->unindexed = check(PyList_New(0));
    set_attr(self, st.names[s__collection], owner.get());
    // Read back: when two threads make it at once, both use the one stored
    // (and an instance that does not keep it uses its own).
    if (collection_handle existing = stored()) return existing;
    return collection_handle(std::move(owner), made);
}

}  // namespace ombrel::fanout
