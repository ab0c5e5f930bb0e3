// The module entry: PyInit_tarvex_decoder_v3 returns the module definition, and
// module_exec fills the module in registration order, each name also listed in __all__.
#include "python/binding.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

int add_class(PyObject* module, ClassSpec& spec) {
    PyTypeObject* type = build_type(spec);
    if (type == nullptr) return -1;
    return add_to_module(module, spec.name, reinterpret_cast<PyObject*>(type));
}

int add_function(PyObject* module, PyMethodDef& def) {
    PyObject* name = PyModule_GetNameObject(module);
    if (name == nullptr) return -1;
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
        if (add_to_module(module, "__version__", PyUnicode_FromString("1.0.0")) < 0) return -1;
        ClassSpec* classes[] = {
            &union_find_decoder_class(),
            &fast_union_find_decoder_class(),
            &batch_decoder_class(),
            &cpu_batch_decoder_class(),
        };
        for (ClassSpec* spec : classes)
            if (add_class(module, *spec) < 0) return -1;
        PyMethodDef* functions[] = {
            &check_to_edges_function(),
            &parity_check_matrix_function(),
            &ring_code_function(),
            &surface_code_function(),
            &toy_code_function(),
            &repetition_code_function(),
            &detector_differences_function(),
            &space_time_code_function(),
            &color_code_function(),
            &biconnected_function(),
            &estimate_distance_function(),
            &syndrome_buffer_geometry_function(),
            &aligned_syndrome_buffer_function(),
            &start_metrics_server_function(),
            &get_latency_quantiles_function(),
        };
        for (PyMethodDef* def : functions)
            if (add_function(module, *def) < 0) return -1;
        return 0;
    } catch (...) {
        set_python_error_from_current_exception();
        return -1;
    }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tarvex_decoder_v3",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarvex::py

PyMODINIT_FUNC PyInit_tarvex_decoder_v3(void) { return PyModuleDef_Init(&tarvex::py::module_def); }
