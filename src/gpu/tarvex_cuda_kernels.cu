// The GPU kernels of the library, compiled at run time with NVRTC under the program name
// "tarvex_cuda_kernels" and loaded through the driver: the union-find batch kernel and the BP-OSD
// batch kernel. One device thread decodes one syndrome of the batch from start to end, with no
// communication between threads.
//
// The text is self-contained: NVRTC is given no headers, so it includes nothing. All arithmetic
// is on 32-bit integers, 64-bit row offsets and single-precision floats (every literal carries
// the f suffix; nothing is computed in double precision).
//
// The same text also compiles as host C++ for the tests, which supply the thread-index
// variables and empty __global__ / __device__ markers.

typedef unsigned int tvx_u32;
typedef unsigned char tvx_u8;
typedef unsigned long long tvx_u64;

#define TVX_NONE 0xFFFFFFFFu
#define TVX_FLT_MAX 3.402823466e+38f
#define TVX_WEIGHT_EPS 1e-6f
#define TVX_BP_INFINITY 1e20f

// ---------------------------------------------------------------------------------------
// Union-find

/// The root of x: parent links are followed without compression.
__device__ static __forceinline__ tvx_u32 tvx_root(const tvx_u32* parent, tvx_u32 x) {
    while (parent[x] != x) x = parent[x];
    return x;
}

/// A cluster is odd when its defect parity is 1 and it does not hold the boundary.
__device__ static __forceinline__ bool tvx_odd(const tvx_u8* parity, const tvx_u8* has_bnd, tvx_u32 r) {
    return parity[r] == 1 && has_bnd[r] == 0;
}

/// Whether any check lies in an odd cluster.
__device__ static bool tvx_any_odd(const tvx_u32* parent, const tvx_u8* parity, const tvx_u8* has_bnd,
                                   tvx_u32 n_checks) {
    for (tvx_u32 c = 0; c < n_checks; ++c) {
        if (tvx_odd(parity, has_bnd, tvx_root(parent, c))) return true;
    }
    return false;
}

/// Union by rank of the clusters of a and b (the root of a wins a tie), with parity XOR and
/// boundary OR kept at the new root.
__device__ static void tvx_merge(tvx_u32* parent, tvx_u8* rnk, tvx_u8* parity, tvx_u8* has_bnd, tvx_u32 a, tvx_u32 b) {
    tvx_u32 ra = tvx_root(parent, a);
    tvx_u32 rb = tvx_root(parent, b);
    if (ra == rb) return;
    const tvx_u8 p = (tvx_u8)(parity[ra] ^ parity[rb]);
    const tvx_u8 h = (tvx_u8)(has_bnd[ra] | has_bnd[rb]);
    tvx_u32 r;
    if (rnk[ra] < rnk[rb]) {
        parent[ra] = rb;
        r = rb;
    } else if (rnk[ra] > rnk[rb]) {
        parent[rb] = ra;
        r = ra;
    } else {
        parent[rb] = ra;
        rnk[ra] = (tvx_u8)(rnk[ra] + 1);
        r = ra;
    }
    parity[r] = p;
    has_bnd[r] = h;
}

/// Union-find decode of one syndrome per thread. Integer half-edge growth when edge_len is null,
/// weighted growth over the per-edge lengths otherwise; then peeling of a spanning forest of the
/// fully grown edges, from the boundary first and then from each check in ascending order.
///
/// Scratch of one thread: s32 holds parent[N], off[N+1], cursor[N], adj_to[2E], adj_q[2E],
/// tparent[N], tqubit[N], order[N] (6N + 1 + 4E words); s8 holds rnk[N], parity[N], has_bnd[N],
/// node_par[N], visited[N], support[E] (5N + E bytes); sf holds supportf[E].
extern "C" __global__ void uf_decode_batch_cuda(const tvx_u8* __restrict__ syndromes,
                                                const tvx_u32* __restrict__ edge_a, const tvx_u32* __restrict__ edge_b,
                                                const tvx_u32* __restrict__ edge_q, tvx_u8* __restrict__ corrections,
                                                tvx_u32* __restrict__ s32, tvx_u8* __restrict__ s8, tvx_u32 n_qubits,
                                                tvx_u32 n_checks, tvx_u32 n_nodes, tvx_u32 n_edges, tvx_u32 batch_size,
                                                const float* __restrict__ edge_len, float* __restrict__ sf) {
    const tvx_u32 t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= batch_size) return;
    const tvx_u64 N = n_nodes;
    const tvx_u64 E = n_edges;
    const tvx_u64 S32 = 6 * N + 1 + 4 * E;
    const tvx_u64 S8 = 5 * N + E;
    const tvx_u8* syn = syndromes + (tvx_u64)t * n_checks;
    tvx_u8* corr = corrections + (tvx_u64)t * n_qubits;
    tvx_u32* parent = s32 + (tvx_u64)t * S32;
    tvx_u32* off = parent + N;
    tvx_u32* cursor = off + N + 1;
    tvx_u32* adj_to = cursor + N;
    tvx_u32* adj_q = adj_to + 2 * E;
    tvx_u32* tparent = adj_q + 2 * E;
    tvx_u32* tqubit = tparent + N;
    tvx_u32* order = tqubit + N;
    tvx_u8* rnk = s8 + (tvx_u64)t * S8;
    tvx_u8* parity = rnk + N;
    tvx_u8* has_bnd = parity + N;
    tvx_u8* node_par = has_bnd + N;
    tvx_u8* visited = node_par + N;
    tvx_u8* support = visited + N;
    float* supportf = edge_len != 0 ? sf + (tvx_u64)t * E : 0;

    // 1. Every node a cluster of its own; the boundary holds the boundary; defects odd.
    for (tvx_u32 v = 0; v < n_nodes; ++v) {
        parent[v] = v;
        rnk[v] = 0;
        parity[v] = 0;
        has_bnd[v] = 0;
    }
    has_bnd[n_checks] = 1;
    for (tvx_u32 c = 0; c < n_checks; ++c) parity[c] = (tvx_u8)(syn[c] & 1);
    for (tvx_u32 e = 0; e < n_edges; ++e) support[e] = 0;
    for (tvx_u32 q = 0; q < n_qubits; ++q) corr[q] = 0;

    if (edge_len == 0) {
        // 2. Integer growth. Every round that grows fills at least one of the 2E half-edges, so
        // 2E + 2 rounds let growth run until nothing can grow, however far the boundary lies.
        const tvx_u64 max_rounds = (N + 2 > 2 * E + 2) ? N + 2 : 2 * E + 2;
        for (tvx_u64 round = 0; round < max_rounds; ++round) {
            if (!tvx_any_odd(parent, parity, has_bnd, n_checks)) break;
            bool grew = false;
            for (tvx_u32 e = 0; e < n_edges; ++e) {
                if (support[e] == 2) continue;
                const tvx_u32 ra = tvx_root(parent, edge_a[e]);
                const tvx_u32 rb = tvx_root(parent, edge_b[e]);
                const tvx_u32 inc = (tvx_odd(parity, has_bnd, ra) ? 1u : 0u) + (tvx_odd(parity, has_bnd, rb) ? 1u : 0u);
                if (inc > 0) {
                    const tvx_u32 s = support[e] + inc;
                    support[e] = (tvx_u8)(s > 2 ? 2 : s);
                    grew = true;
                }
            }
            if (!grew) break;
            for (tvx_u32 e = 0; e < n_edges; ++e) {
                if (support[e] == 2) tvx_merge(parent, rnk, parity, has_bnd, edge_a[e], edge_b[e]);
            }
        }
    } else {
        // 3. Weighted growth: each round advances every edge with an odd end by the largest step
        // that saturates at least one of them.
        for (tvx_u32 e = 0; e < n_edges; ++e) supportf[e] = 0.0f;
        const tvx_u64 max_rounds = E + N + 2;
        for (tvx_u64 round = 0; round < max_rounds; ++round) {
            if (!tvx_any_odd(parent, parity, has_bnd, n_checks)) break;
            float dt = TVX_FLT_MAX;
            bool any = false;
            for (tvx_u32 e = 0; e < n_edges; ++e) {
                if (supportf[e] >= edge_len[e] - TVX_WEIGHT_EPS) continue;
                const tvx_u32 rate = (tvx_odd(parity, has_bnd, tvx_root(parent, edge_a[e])) ? 1u : 0u) +
                                     (tvx_odd(parity, has_bnd, tvx_root(parent, edge_b[e])) ? 1u : 0u);
                if (rate == 0) continue;
                any = true;
                float step = (edge_len[e] - supportf[e]) / (float)rate;
                if (step < 0.0f) step = 0.0f;
                if (step < dt) dt = step;
            }
            if (!any) break;
            for (tvx_u32 e = 0; e < n_edges; ++e) {
                if (supportf[e] >= edge_len[e] - TVX_WEIGHT_EPS) continue;
                const tvx_u32 rate = (tvx_odd(parity, has_bnd, tvx_root(parent, edge_a[e])) ? 1u : 0u) +
                                     (tvx_odd(parity, has_bnd, tvx_root(parent, edge_b[e])) ? 1u : 0u);
                if (rate == 0) continue;
                supportf[e] = supportf[e] + (float)rate * dt;
                if (supportf[e] >= edge_len[e] - TVX_WEIGHT_EPS) supportf[e] = edge_len[e];
            }
            for (tvx_u32 e = 0; e < n_edges; ++e) {
                if (supportf[e] >= edge_len[e] - TVX_WEIGHT_EPS) {
                    tvx_merge(parent, rnk, parity, has_bnd, edge_a[e], edge_b[e]);
                }
            }
        }
        // The peeling below reads `support`: 2 marks an edge grown over its whole length.
        for (tvx_u32 e = 0; e < n_edges; ++e) support[e] = supportf[e] >= edge_len[e] - TVX_WEIGHT_EPS ? 2 : 0;
    }

    // 4. Adjacency of the peeling edges: fully grown edges inside a cluster, in edge order.
    for (tvx_u32 v = 0; v <= n_nodes; ++v) off[v] = 0;
    for (tvx_u32 e = 0; e < n_edges; ++e) {
        if (support[e] != 2 || tvx_root(parent, edge_a[e]) != tvx_root(parent, edge_b[e])) continue;
        off[edge_a[e] + 1] += 1;
        off[edge_b[e] + 1] += 1;
    }
    for (tvx_u32 v = 0; v < n_nodes; ++v) off[v + 1] += off[v];
    for (tvx_u32 v = 0; v < n_nodes; ++v) cursor[v] = off[v];
    for (tvx_u32 e = 0; e < n_edges; ++e) {
        if (support[e] != 2 || tvx_root(parent, edge_a[e]) != tvx_root(parent, edge_b[e])) continue;
        const tvx_u32 a = edge_a[e];
        const tvx_u32 b = edge_b[e];
        adj_to[cursor[a]] = b;
        adj_q[cursor[a]] = edge_q[e];
        cursor[a] += 1;
        adj_to[cursor[b]] = a;
        adj_q[cursor[b]] = edge_q[e];
        cursor[b] += 1;
    }

    // 5. Spanning forest by breadth-first search: the boundary first, then each check.
    for (tvx_u32 v = 0; v < n_nodes; ++v) {
        visited[v] = 0;
        node_par[v] = 0;
        tparent[v] = v;
        tqubit[v] = TVX_NONE;
    }
    for (tvx_u32 c = 0; c < n_checks; ++c) node_par[c] = (tvx_u8)(syn[c] & 1);
    tvx_u32 tail = 0;
    tvx_u32 head = 0;
    for (tvx_u32 k = 0; k < n_nodes; ++k) {
        const tvx_u32 root = k == 0 ? n_checks : k - 1;
        if (visited[root]) continue;
        visited[root] = 1;
        order[tail++] = root;
        while (head < tail) {
            const tvx_u32 v = order[head++];
            for (tvx_u32 j = off[v]; j < off[v + 1]; ++j) {
                const tvx_u32 w = adj_to[j];
                if (visited[w]) continue;
                visited[w] = 1;
                tparent[w] = v;
                tqubit[w] = adj_q[j];
                order[tail++] = w;
            }
        }
    }

    // 6. Peeling, leaves first: a node that carries parity passes it to its parent.
    for (tvx_u32 i = tail; i-- > 0;) {
        const tvx_u32 v = order[i];
        if (tparent[v] == v || node_par[v] != 1) continue;
        if (tqubit[v] < n_qubits) corr[tqubit[v]] ^= 1;
        node_par[tparent[v]] ^= 1;
        node_par[v] = 0;
    }
}

// ---------------------------------------------------------------------------------------
// BP-OSD

/// Min-sum belief propagation for a fixed number of iterations, the hard decision of the
/// beliefs, then order-0 ordered-statistics decoding of the remaining syndrome: Gauss-Jordan
/// elimination over GF(2) of [H | residual] on 32-bit words, columns taken by increasing belief
/// magnitude (ties by qubit index).
extern "C" __global__ void bp_osd_decode_batch_cuda(
    const tvx_u8* __restrict__ syndromes, const tvx_u32* __restrict__ check_to_qubits,
    const tvx_u32* __restrict__ c2q_offsets, const tvx_u32* __restrict__ qubit_to_checks,
    const tvx_u32* __restrict__ q2c_offsets, const tvx_u32* __restrict__ c2q_pos, const tvx_u32* __restrict__ q2c_pos,
    float llr_prior, tvx_u32 n_qubits, tvx_u32 n_checks, tvx_u32 total_check_degree, tvx_u32 total_qubit_degree,
    tvx_u32 bp_iterations, tvx_u8* __restrict__ corrections, float* __restrict__ beliefs_buf,
    float* __restrict__ msg_c2q_buf, float* __restrict__ msg_q2c_buf, tvx_u32* __restrict__ sorted_idx_buf,
    const tvx_u8* __restrict__ h_col_buf, tvx_u8* __restrict__ residual_buf, tvx_u32* __restrict__ osd_workspace_buf,
    tvx_u32 batch_size) {
    const tvx_u32 t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= batch_size) return;
    const tvx_u64 W = ((tvx_u64)n_qubits + 32) / 32;
    const tvx_u8* syn = syndromes + (tvx_u64)t * n_checks;
    tvx_u8* corr = corrections + (tvx_u64)t * n_qubits;
    float* beliefs = beliefs_buf + (tvx_u64)t * n_qubits;
    float* msg_c2q = msg_c2q_buf + (tvx_u64)t * total_check_degree;
    float* msg_q2c = msg_q2c_buf + (tvx_u64)t * total_qubit_degree;
    tvx_u32* sorted_idx = sorted_idx_buf + (tvx_u64)t * n_qubits;
    tvx_u8* residual = residual_buf + (tvx_u64)t * n_checks;
    tvx_u32* mat = osd_workspace_buf + (tvx_u64)t * n_checks * W;

    // 1. Initialise.
    for (tvx_u32 q = 0; q < n_qubits; ++q) {
        beliefs[q] = llr_prior;
        sorted_idx[q] = q;
    }
    for (tvx_u32 i = 0; i < total_check_degree; ++i) msg_c2q[i] = 0.0f;
    for (tvx_u32 i = 0; i < total_qubit_degree; ++i) msg_q2c[i] = 0.0f;

    // 2. Iterations.
    for (tvx_u32 it = 0; it < bp_iterations; ++it) {
        // 2.1 Qubit to check: the prior plus the other incoming messages, added in slot order.
        for (tvx_u32 q = 0; q < n_qubits; ++q) {
            const tvx_u32 start = q2c_offsets[q];
            const tvx_u32 end = q2c_offsets[q + 1];
            for (tvx_u32 k = start; k < end; ++k) {
                float m = llr_prior;
                for (tvx_u32 j = start; j < end; ++j) {
                    if (j == k) continue;
                    m += msg_c2q[c2q_offsets[qubit_to_checks[j]] + q2c_pos[j]];
                }
                msg_q2c[k] = m;
            }
        }
        // 2.2 Check to qubit: min-sum without scaling.
        for (tvx_u32 c = 0; c < n_checks; ++c) {
            const tvx_u32 start = c2q_offsets[c];
            const tvx_u32 end = c2q_offsets[c + 1];
            for (tvx_u32 k = start; k < end; ++k) {
                float sign = (syn[c] & 1) ? -1.0f : 1.0f;
                // Starting from 1e20 also bounds every magnitude by it, so the beliefs stay finite
                // however long the messages grow (the processor's BP saturates its own likewise).
                float magnitude = TVX_BP_INFINITY;
                for (tvx_u32 j = start; j < end; ++j) {
                    if (j == k) continue;
                    const tvx_u32 q = check_to_qubits[j];
                    if (q >= n_qubits) continue;
                    const float m = msg_q2c[q2c_offsets[q] + c2q_pos[j]];
                    if (m < 0.0f) sign = -sign;
                    const float a = m < 0.0f ? -m : m;
                    if (a < magnitude) magnitude = a;
                }
                msg_c2q[k] = sign * magnitude;
            }
        }
        // 2.3 Beliefs.
        for (tvx_u32 q = 0; q < n_qubits; ++q) {
            float b = llr_prior;
            for (tvx_u32 j = q2c_offsets[q]; j < q2c_offsets[q + 1]; ++j) {
                b += msg_c2q[c2q_offsets[qubit_to_checks[j]] + q2c_pos[j]];
            }
            beliefs[q] = b;
        }
    }

    // 3. Reliability order: insertion sort by increasing |belief|, ties by index.
    for (tvx_u32 i = 1; i < n_qubits; ++i) {
        const tvx_u32 q = sorted_idx[i];
        const float a = beliefs[q] < 0.0f ? -beliefs[q] : beliefs[q];
        tvx_u32 j = i;
        while (j > 0) {
            const tvx_u32 p = sorted_idx[j - 1];
            const float b = beliefs[p] < 0.0f ? -beliefs[p] : beliefs[p];
            if (a < b || (a == b && q < p)) {
                sorted_idx[j] = p;
                --j;
            } else {
                break;
            }
        }
        sorted_idx[j] = q;
    }

    // 4. Hard decision, except for a qubit whose column is zero over GF(2) (each of its checks
    // lists it an even number of times: its ascending list of checks holds only runs of even
    // length), which changes no check; such a column is never a pivot below, so it stays clear.
    // 5. Residual syndrome.
    for (tvx_u32 q = 0; q < n_qubits; ++q) {
        tvx_u8 flipped = 0;
        if (beliefs[q] < 0.0f) {
            const tvx_u32 end = q2c_offsets[q + 1];
            for (tvx_u32 j = q2c_offsets[q]; j < end && !flipped;) {
                tvx_u32 k = j + 1;
                while (k < end && qubit_to_checks[k] == qubit_to_checks[j]) ++k;
                if (((k - j) & 1u) != 0) flipped = 1;
                j = k;
            }
        }
        corr[q] = flipped;
    }
    for (tvx_u32 c = 0; c < n_checks; ++c) {
        tvx_u8 r = (tvx_u8)(syn[c] & 1);
        for (tvx_u32 j = c2q_offsets[c]; j < c2q_offsets[c + 1]; ++j) {
            const tvx_u32 q = check_to_qubits[j];
            if (q < n_qubits && corr[q]) r ^= 1;
        }
        residual[c] = r;
    }

    // 6. The packed matrix [H | residual].
    for (tvx_u32 c = 0; c < n_checks; ++c) {
        tvx_u32* row = mat + (tvx_u64)c * W;
        for (tvx_u64 w = 0; w < W; ++w) row[w] = 0;
        const tvx_u8* h = h_col_buf + (tvx_u64)c * n_qubits;
        for (tvx_u32 q = 0; q < n_qubits; ++q) {
            if (h[q]) row[q >> 5] |= 1u << (q & 31);
        }
        if (residual[c]) row[n_qubits >> 5] |= 1u << (n_qubits & 31);
    }

    // 7. Gauss-Jordan in reliability order.
    tvx_u32 pivot_row = 0;
    for (tvx_u32 k = 0; k < n_qubits && pivot_row < n_checks; ++k) {
        const tvx_u32 q = sorted_idx[k];
        const tvx_u32 word = q >> 5;
        const tvx_u32 bit = 1u << (q & 31);
        tvx_u32 r = pivot_row;
        while (r < n_checks && (mat[(tvx_u64)r * W + word] & bit) == 0) ++r;
        if (r == n_checks) continue;
        tvx_u32* prow = mat + (tvx_u64)pivot_row * W;
        if (r != pivot_row) {
            tvx_u32* other = mat + (tvx_u64)r * W;
            for (tvx_u64 w = 0; w < W; ++w) {
                const tvx_u32 x = prow[w];
                prow[w] = other[w];
                other[w] = x;
            }
        }
        for (tvx_u32 i = 0; i < n_checks; ++i) {
            if (i == pivot_row) continue;
            tvx_u32* row = mat + (tvx_u64)i * W;
            if ((row[word] & bit) == 0) continue;
            for (tvx_u64 w = 0; w < W; ++w) row[w] ^= prow[w];
        }
        ++pivot_row;
    }

    // 8. Apply the solution: each pivot row with its right-hand side set flips its pivot column,
    // the first column in reliability order whose bit it holds.
    const tvx_u32 rhs_word = n_qubits >> 5;
    const tvx_u32 rhs_bit = 1u << (n_qubits & 31);
    for (tvx_u32 r = 0; r < pivot_row; ++r) {
        const tvx_u32* row = mat + (tvx_u64)r * W;
        if ((row[rhs_word] & rhs_bit) == 0) continue;
        for (tvx_u32 k = 0; k < n_qubits; ++k) {
            const tvx_u32 q = sorted_idx[k];
            if (row[q >> 5] & (1u << (q & 31))) {
                corr[q] ^= 1;
                break;
            }
        }
    }
}
