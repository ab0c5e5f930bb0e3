// Module functions for code families, the parity-check matrix, check edges, the distance
// estimate and detector differences.
#include "core/check_list_py.h"
#include "python/registry.h"
#include "utils/utils.h"

namespace tarvex::py {
namespace {

Ref code_tuple(Result<GeneratedCode> result) {
    if (!result.ok()) raise_value_error(result.error());
    GeneratedCode code = result.take();
    return to_py_tuple(to_py_nested(code.checks), to_py_int(code.n_qubits));
}

Ref parity_check_matrix_impl(Arg<"check_to_qubits", CheckList> checks, Arg<"n_qubits", std::optional<Count>> n_qubits) {
    const Count rows = checks->size();
    const Count cols = parity_check_width(*checks, *n_qubits);
    Ref out = new_array<Byte>({rows, cols});  // refuses shapes that do not fit an array
    fill_parity_check_matrix(*checks, cols, {array_data<Byte>(out.get()), static_cast<std::size_t>(rows * cols)});
    return out;
}

Ref ring_impl(Arg<"distance", std::uint32_t> d) { return code_tuple(generate_ring_code_checks(*d)); }
Ref surface_impl(Arg<"distance", std::uint32_t> d) { return code_tuple(generate_surface_code_checks(*d)); }
Ref toy_impl(Arg<"distance", std::uint32_t> d) { return code_tuple(generate_toy_code_checks(*d)); }
Ref repetition_impl(Arg<"distance", std::uint32_t> d) { return code_tuple(generate_repetition_code_checks(*d)); }
Ref space_time_impl(Arg<"distance", std::uint32_t> d, Arg<"rounds", std::uint32_t> rounds) {
    return code_tuple(generate_space_time_surface_code_checks(*d, *rounds));
}
Ref color_impl(Arg<"distance", std::uint32_t> d) { return code_tuple(generate_triangular_color_code_4_8_8_checks(*d)); }
Ref biconnected_impl(Arg<"n_qubits", std::uint32_t> n_qubits, Arg<"degree", std::uint32_t> degree) {
    return code_tuple(generate_biconnected_qldpc_checks(*n_qubits, *degree));
}

Ref check_to_edges_impl(Arg<"check_to_qubits", CheckList> checks) {
    auto edges = check_to_edges(*checks);
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(edges.size()))));
    for (std::size_t i = 0; i < edges.size(); ++i) {
        PyObject* pair = check(Py_BuildValue("(kk)", static_cast<unsigned long>(edges[i].first),
                                             static_cast<unsigned long>(edges[i].second)));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list;
}

Ref detector_differences_impl(Arg<"history", std::vector<std::vector<Byte>>> history) {
    auto rows = compute_detector_differences(*history);
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py_bytes(rows[i]).release());
    }
    return list;
}

Ref estimate_distance_impl(Arg<"check_to_qubits", CheckList> checks, Arg<"n_qubits", std::optional<Count>> n_qubits) {
    return to_py_int(estimate_distance(*checks, *n_qubits));
}

}  // namespace

#define TARVEX_FUNCTION(factory, impl, sig, doc)            \
    PyMethodDef& factory() {                                \
        static PyMethodDef def = function<&impl>(sig, doc); \
        return def;                                         \
    }

TARVEX_FUNCTION(check_to_edges_function, check_to_edges_impl, "py_check_to_edges(check_to_qubits)",
                "Chain edges (q[j], q[j+1]) of every check, in check order.")
TARVEX_FUNCTION(parity_check_matrix_function, parity_check_matrix_impl,
                "py_generate_parity_check_matrix(check_to_qubits, n_qubits=None)",
                "Dense (n_checks, n_qubits) uint8 parity-check matrix; n_qubits defaults to 1 + the largest index.")
TARVEX_FUNCTION(ring_code_function, ring_impl, "py_generate_ring_code_checks(distance)",
                "Ring code: d*d checks [i, (i+1) mod d*d]. Returns (checks, n_qubits).")
TARVEX_FUNCTION(surface_code_function, surface_impl, "py_generate_surface_code_checks(distance)",
                "Periodic surface layout: 2*d*d four-qubit checks in two halves. Returns (checks, n_qubits).")
TARVEX_FUNCTION(toy_code_function, toy_impl, "py_generate_toy_code_checks(distance)",
                "The first half of the surface layout, listed twice. Returns (checks, n_qubits).")
TARVEX_FUNCTION(repetition_code_function, repetition_impl, "py_generate_repetition_code_checks(distance)",
                "Repetition code: checks [i, i+1] for i < d-1 over d qubits. Returns (checks, n_qubits).")
TARVEX_FUNCTION(detector_differences_function, detector_differences_impl, "py_compute_detector_differences(history)",
                "Detector events of syndrome rounds: the first round, then each round XOR the one before (bit 0).")
TARVEX_FUNCTION(space_time_code_function, space_time_impl,
                "py_generate_space_time_surface_code_checks(distance, rounds)",
                "rounds disjoint copies of the surface layout. Returns (checks, n_qubits).")
TARVEX_FUNCTION(color_code_function, color_impl, "py_generate_triangular_color_code_4_8_8_checks(distance)",
                "Triangular colour-code layout for odd d >= 3. Returns (checks, n_qubits).")
TARVEX_FUNCTION(biconnected_function, biconnected_impl, "py_generate_biconnected_qldpc_checks(n_qubits, degree)",
                "One check per qubit c: {(c + 3j) mod n : j < degree}, sorted, repeats removed. Returns (checks, "
                "n_qubits).")
TARVEX_FUNCTION(estimate_distance_function, estimate_distance_impl,
                "py_estimate_distance(check_to_qubits, n_qubits=None)",
                "Cheap structural estimate of the code distance (not an exact search): 0 without checks; the\n"
                "chain rule; the most common check-index gap (ties: the smallest gap); else ceil(sqrt(n)).")

#undef TARVEX_FUNCTION

}  // namespace tarvex::py
