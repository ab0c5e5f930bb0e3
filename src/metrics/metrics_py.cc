// Module functions get_latency_quantiles and start_metrics_server.
#include "metrics/metrics.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

Ref get_latency_quantiles_impl() {
    auto q = get_latency_quantiles();
    if (!q) return Ref::borrow(Py_None);
    return to_py_tuple(to_py_float((*q)[0]), to_py_float((*q)[1]), to_py_float((*q)[2]));
}

/// The address must be a str; it is not parsed, since this build has no endpoint to start.
void start_metrics_server_impl(Arg<"addr", Defaulted<std::string>>) {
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
