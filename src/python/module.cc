// The module entry: PyInit_tarvex_decoder_v3 returns the module definition, and
// module_exec fills the module in registration order, each name also listed in __all__.
#include <vector>

#include "python/binding.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

/// One line of the registration table.
struct Entry {
    // Must equal the spec's or definition's own name; module_exec checks this and fails the import
    // otherwise.
    const char* name;
    // Exactly one of the two factory pointers is set, by the macro that made the entry;
    // module_exec tells classes from functions by make_class alone.
    ClassSpec& (*make_class)();
    PyMethodDef& (*make_function)();
};

// Built once on first call and shared by both passes of module_exec, so both passes walk the same
// order.
const std::vector<Entry>& registration_table() {
// #name quotes the registry's first argument: CLASS(BlossomDecoder, blossom_decoder_class) gives
// {"BlossomDecoder", &blossom_decoder_class, nullptr}.
#define TARVEX_CLASS_ENTRY(name, factory) {#name, &factory, nullptr},
#define TARVEX_FUNCTION_ENTRY(name, factory) {#name, nullptr, &factory},
#define TARVEX_NO_ENTRY(name)
    static const std::vector<Entry> table = {
        TARVEX_REGISTRY(TARVEX_CLASS_ENTRY, TARVEX_FUNCTION_ENTRY, TARVEX_NO_ENTRY)};
#undef TARVEX_CLASS_ENTRY
#undef TARVEX_FUNCTION_ENTRY
#undef TARVEX_NO_ENTRY
    return table;
}

int add_function(PyObject* module, PyMethodDef& def) {
    PyObject* name = PyModule_GetNameObject(module);
    if (name == nullptr) return -1;
    // The module becomes the function's self, and its name object becomes the function's
    // __module__.
    PyObject* fn = PyCFunction_NewEx(&def, module, name);
    Py_DECREF(name);
    return add_to_module(module, def.ml_name, fn);
}

int module_exec(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_TypeError, "expected a module object, got '%s'", Py_TYPE(module)->tp_name);
        return -1;
    }
    try {
        // Runs first, so the fallback MemoryError text exists before any later step can run out of
        // memory.
        keep_memory_error_text();
        if (add_to_module(module, "__version__", PyUnicode_FromString("1.0.0")) < 0) return -1;
        // Every class's type object exists before any name is added, so a method or converter
        // that names another class finds it built, whatever the registration order.
        std::vector<Ref> types;
        for (const Entry& e : registration_table()) {
            if (e.make_class == nullptr) continue;
            ClassSpec& spec = e.make_class();
            if (std::string_view(spec.name) != e.name) {
                // Thrown, not returned: the catch below turns it into a SystemError.
                throw InternalError(std::string("class registered as ") + e.name + " is named " + spec.name);
            }
            PyTypeObject* type = build_type(spec);
            // Returning here drops the types already built, since the Refs in types are destroyed.
            if (type == nullptr) return -1;
            types.emplace_back(reinterpret_cast<PyObject*>(type));
        }
        // Both passes skip function entries alike, so the third class entry takes types[2].
        std::size_t next_type = 0;
        for (const Entry& e : registration_table()) {
            if (e.make_class != nullptr) {
                if (add_to_module(module, e.name, types[next_type++].release()) < 0) return -1;
                continue;
            }
            PyMethodDef& def = e.make_function();
            if (std::string_view(def.ml_name) != e.name) {
                throw InternalError(std::string("function registered as ") + e.name + " is named " + def.ml_name);
            }
            if (add_function(module, def) < 0) return -1;
        }
        return 0;
    } catch (...) {
        // With an empty owner, a MemoryError reads "import of tarvex_decoder_v3: out of memory".
        set_python_error_from_current_exception({{}, "import of tarvex_decoder_v3"});
        return -1;
    }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// There is no method table and m_size is 0: every function is added by module_exec instead.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tarvex_decoder_v3", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tarvex::py

PyMODINIT_FUNC PyInit_tarvex_decoder_v3(void) { return PyModuleDef_Init(&tarvex::py::module_def); }
