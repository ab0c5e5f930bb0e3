// The clusters of a union-find decode as a union-find forest over the scratch's `parent`,
// `node_state` and `links` lists, with the list of nodes that joined another cluster
// (`touched_nodes`): root lookup and the unions of the two growth forms. Shared by every stage
// of the decode (uf_decode.h); header only, so that the lookups and unions stay inlined into
// the loops that call them.
#pragma once

#include <algorithm>

#include "core/types.h"
#include "union_find/uf_scratch.h"

namespace tarvex::uf {

using Links = UnionFindScratch::ClusterLinks;

inline constexpr Index kNoNode = UnionFindScratch::kNoNode;
inline constexpr Byte kParity = UnionFindScratch::kParity;
inline constexpr Byte kBoundary = UnionFindScratch::kBoundary;
inline constexpr Byte kTouched = UnionFindScratch::kTouched;
inline constexpr Byte kDefect = UnionFindScratch::kDefect;
inline constexpr Byte kRankUnit = UnionFindScratch::kRankUnit;
/// The rank bits of node_state; a rank stops growing at 15, which only loosens the tree-depth
/// bound of clusters of 2^15 nodes or more (which root wins a union never changes a result).
inline constexpr Byte kRankMask = 0xF0;

/// The cluster record of a node that is a cluster of its own.
constexpr Links lone_cluster(Index v) { return Links{v, v, kNoNode, v, v, 1}; }

/// The clusters of a decode: union-find parents, node states and cluster records in the
/// scratch, and the list of nodes that joined another cluster. Copied into a local by the loops
/// that join or look up clusters, and copied back after: a byte stored through a Byte pointer
/// may alias any object, so pointers read from an object that is not a local would be read
/// again after every such store.
struct Forest {
    Index* parent;
    Byte* state;
    Links* links;
    Index* touched;
    Index n_touched;

    /// The root of x, with path halving. Most lookups start at a root or one step below it, so
    /// those two cases take one test instead of a loop whose exit is hard to predict.
    Index find(Index x) {
        Index* p = parent;
        const Index up = p[x];
        if (p[up] == up) return up;
        while (p[x] != x) {
            p[x] = p[p[x]];
            x = p[x];
        }
        return x;
    }

    /// Unweighted growth: joins the clusters of u and v, listing only the nodes that join
    /// another cluster. A root of rank 0 is a cluster of one node (every union leaves its
    /// winner at rank 1 or more), so it is listed here without a test of whether it was seen
    /// before; a self-loop, or an edge inside one cluster, lists nothing.
    void unite_listing_lone(Index u, Index v) {
        const Index ru = find(u);
        const Index rv = find(v);
        if (ru == rv) return;
        const Byte su = state[ru];
        const Byte sv = state[rv];
        touched[n_touched] = ru;
        n_touched += static_cast<Index>((su & kRankMask) == 0);
        touched[n_touched] = rv;
        n_touched += static_cast<Index>((sv & kRankMask) == 0);
        join(ru, rv, su, sv);
    }

    /// Weighted growth: lists both ends of the edge on their first union of the decode, whether
    /// or not they are joined, and marks the joined clusters for a new frontier scan.
    void unite_listing_ends(Index u, Index v, Stamp* frontier_root_stamp) {
        list(u);
        list(v);
        const Index ru = find(u);
        const Index rv = find(v);
        if (ru == rv) return;
        const Index r = join(ru, rv, state[ru], state[rv]);
        frontier_root_stamp[r] = UnionFindScratch::kUnsetRootStamp;
        frontier_root_stamp[r == ru ? rv : ru] = UnionFindScratch::kUnsetRootStamp;
    }

  private:
    void list(Index v) {
        if ((state[v] & kTouched) == 0) {
            state[v] |= kTouched;
            touched[n_touched++] = v;
        }
    }

    /// Joins the distinct roots ru and rv (states su and sv) and returns the new root: union by
    /// rank (ru wins a tie), parity XOR, boundary OR, member lists concatenated (the winner's
    /// first), smallest and largest id, node count. Which root wins never changes a result: the
    /// clusters are the same sets either way.
    Index join(Index ru, Index rv, Byte su, Byte sv) {
        // Arithmetic rather than branches: which rank is larger is hard to predict.
        const Byte ku = su & kRankMask;
        const Byte kv = sv & kRankMask;
        const Index swap = (ru ^ rv) & (Index{0} - static_cast<Index>(ku < kv));
        const Index r = ru ^ swap;
        const Index o = rv ^ swap;
        const Byte rank =
            static_cast<Byte>(std::max(ku, kv) + kRankUnit * static_cast<Byte>((ku == kv) & (ku != kRankMask)));
        parent[o] = r;
        state[r] = static_cast<Byte>((state[r] & (kTouched | kDefect)) | ((su ^ sv) & kParity) |
                                     ((su | sv) & kBoundary) | rank);
        // Unweighted growth drops members whose edges are all full, so either list may be empty.
        Links& lr = links[r];
        const Links& lo = links[o];
        if (lo.head != kNoNode) {
            if (lr.head == kNoNode) {
                lr.head = lo.head;
            } else {
                links[lr.tail].next = lo.head;
            }
            lr.tail = lo.tail;
        }
        lr.min_node = std::min(lr.min_node, lo.min_node);
        lr.max_node = std::max(lr.max_node, lo.max_node);
        lr.size += lo.size;
        return r;
    }
};

}  // namespace tarvex::uf
