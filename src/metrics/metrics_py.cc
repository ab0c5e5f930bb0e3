// Module functions get_latency_quantiles and start_metrics_server.
#include "metrics/metrics.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

PyObject* get_latency_quantiles_impl(Args&) {
    auto q = get_latency_quantiles();
    if (!q) Py_RETURN_NONE;
    Ref p50 = to_py_float((*q)[0]), p90 = to_py_float((*q)[1]), p99 = to_py_float((*q)[2]);
    return check(PyTuple_Pack(3, p50.get(), p90.get(), p99.get()));
}

PyObject* start_metrics_server_impl(Args& a) {
    if (a.raw(0) != nullptr) (void)a.str(0);  // the address must be a str; it is not parsed
    raise_runtime_error(metrics_server_unavailable_message());
}

}  // namespace

PyMethodDef& start_metrics_server_function() {
    static PyMethodDef def = function<&start_metrics_server_impl>(
        "start_metrics_server(addr=\"127.0.0.1:9090\")",
        "Start the HTTP metrics endpoint. This build has no metrics exporter, so the call always raises RuntimeError.");
    return def;
}

PyMethodDef& get_latency_quantiles_function() {
    static PyMethodDef def = function<&get_latency_quantiles_impl>(
        "get_latency_quantiles()",
        "Return (p50, p90, p99) of the per-shot decode latencies in microseconds over the last 8192 timed decode "
        "calls, or None before the first one.");
    return def;
}

}  // namespace tarvex::py
