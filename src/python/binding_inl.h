// Template parts of the binding layer: constructors and class declarations.
#pragma once

namespace tarvex::py::detail {

// Frees the held value, then the object's memory, then drops the reference each instance of a heap
// type holds on it; the type is read first because self is gone after tp_free.
template <class T>
void dealloc_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<Object<T>*>(self)->value;
    type->tp_free(self);
    Py_DECREF(type);
}

// Arguments are parsed and Ctor runs before anything is allocated, so a failing constructor leaves
// no half-built object; any C++ exception becomes the pending Python error and nullptr.
template <auto Ctor>
PyObject* new_trampoline(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        Args a(CallInfo<Ctor>::sig, args, kwargs);
        auto value = Ctor(a);
        using T = typename decltype(value)::element_type;
        PyObject* self = type->tp_alloc(type, 0);
        // When tp_alloc fails, the unique_ptr still owns the value and deletes it on return.
        if (self == nullptr) return nullptr;
        auto* obj = reinterpret_cast<Object<T>*>(self);
        new (&obj->borrow) BorrowFlag();
        obj->value = value.release();
        return self;
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace tarvex::py::detail

namespace tarvex::py {

// The spec built here leaves value_type unset, so build_type does not record its type for
// built_type_of.
template <class T, auto Ctor>
ClassSpec class_spec(const char* name, const char* text_signature, const char* doc, std::vector<PyMethodDef> methods,
                     std::vector<PyGetSetDef> getters) {
    // Binding here makes one constructor reused under a different signature throw when the class
    // is declared.
    detail::bind_signature(detail::CallInfo<Ctor>::sig, text_signature);
    return ClassSpec{name,
                     text_signature,
                     doc,
                     sizeof(Object<T>),
                     &detail::new_trampoline<Ctor>,
                     &detail::dealloc_object<T>,
                     std::move(methods),
                     std::move(getters)};
}

}  // namespace tarvex::py
