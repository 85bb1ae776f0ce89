"""The cluster census's viewpoint grouping beside NetworkX's greedy_modularity_communities and igraph's
community_fastgreedy on the same weights (K = 256, 1024 and 4096 posed images), with the modularity of
each partition; then covered_by_finer on 10^6 rows beside a per-image SciPy cKDTree.query_ball_point pass
that applies the same rule. Prints one table: seconds per call (best of a few), modularity or agreement,
and the anchor's time over ours. Run after a build:

    PYTHONPATH=build/python /usr/bin/python3 bench/cluster_census_bench.py

It installs python3-networkx, python3-igraph and python3-scipy itself when they are missing.
"""

import os
import subprocess
import sys
import time

import numpy as np


def need(module, package):
    try:
        return __import__(module)
    except ImportError:  # the anchors are the bench's own business
        subprocess.run(["apt-get", "install", "-y", package], check=True)
        return __import__(module)


nx = need("networkx", "python3-networkx")
ig = need("igraph", "python3-igraph")
need("scipy", "python3-scipy")
from scipy.spatial import cKDTree  # noqa: E402

from orvane import _orvane  # noqa: E402

an = _orvane.analysis
REPEATS = 7


def timed(fn, repeats=REPEATS):
    best, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def clusters_along_a_path(rng, k):
    """Images taken along a path in sites of about 16: a cluster is seen by 2 to 6 images near each other,
    and now and then by images of a neighbouring site."""
    clusters, images = [], []
    n_clusters = 12 * k
    for c in range(n_clusters):
        centre = rng.integers(0, k)
        size = rng.integers(2, 7)
        spread = 24 if rng.random() < 0.1 else 5
        seen = np.unique(np.clip(centre + rng.integers(-spread, spread + 1, size), 0, k - 1))
        clusters += [c] * len(seen)
        images += seen.tolist()
    return np.array(clusters, np.uint32), np.array(images, np.uint32), n_clusters


def shared_counts(cluster_ids, image_ids, k):
    """W[a, b]: clusters with members in both a and b."""
    w = np.zeros((k, k))
    bounds = np.flatnonzero(np.diff(cluster_ids)) + 1
    for members in np.split(image_ids, bounds):
        m = np.unique(members)
        if len(m) > 1:
            w[np.ix_(m, m)] += 1
    np.fill_diagonal(w, 0)
    return w


def modularity(w, labels):
    s = w.sum()
    q = 0.0
    for g in np.unique(labels):
        idx = labels == g
        q += w[np.ix_(idx, idx)].sum() / s - (w[idx].sum() / s) ** 2
    return q


def labels_of(communities, k):
    labels = np.empty(k, np.int64)
    for g, members in enumerate(communities):
        labels[list(members)] = g
    return labels


def grouping_rows():
    rows = []
    for k in (256, 1024, 4096):
        rng = np.random.default_rng(k)
        cluster_ids, image_ids, n_clusters = clusters_along_a_path(rng, k)
        posed = np.ones(k, bool)
        ours_t, ours = timed(lambda: an._viewpoint_groups(cluster_ids, image_ids, n_clusters, posed))
        w = shared_counts(cluster_ids, image_ids, k)
        a, b = np.nonzero(np.triu(w))
        graph = nx.Graph()
        graph.add_nodes_from(range(k))
        graph.add_weighted_edges_from(zip(a.tolist(), b.tolist(), w[a, b].tolist()))
        nx_t, nx_parts = timed(lambda: nx.algorithms.community.greedy_modularity_communities(graph, weight="weight"),
                               repeats=1)
        igraph = ig.Graph(n=k, edges=list(zip(a.tolist(), b.tolist())))
        igraph.es["weight"] = w[a, b].tolist()
        ig_t, ig_parts = timed(lambda: igraph.community_fastgreedy(weights="weight").as_clustering())
        q_ours = modularity(w, ours["group_of"])
        q_nx = modularity(w, labels_of(nx_parts, k))
        q_ig = modularity(w, np.array(ig_parts.membership))
        rows.append((k, len(a), ours_t, ours["n_groups"], q_ours, nx_t, len(nx_parts), q_nx, ig_t, len(ig_parts), q_ig))
    return rows


def cover_rows(rng, n=1_000_000, images=1000):
    image = np.repeat(np.arange(images, dtype=np.int64), n // images)
    owner = rng.integers(0, n // 3, n).astype(np.int64)
    xy = rng.uniform(0, [2000.0, 1500.0], (n, 2))
    radius = np.exp(rng.uniform(0.0, np.log(16.0), n))
    reach = 0.5 * radius
    return image, owner, xy, reach, radius, n // 3


def scipy_rule(image, owner, xy, reach, radius, n_owners, ratio=2.0, min_observations=2):
    """The same verdict by a cKDTree per image, pairs enumerated by query_ball_point."""
    flagged = np.zeros(len(image), bool)
    bounds = np.flatnonzero(np.diff(image)) + 1
    for rows in np.split(np.arange(len(image)), bounds):
        tree = cKDTree(xy[rows])
        found = tree.query_ball_point(xy[rows], reach[rows], workers=-1)
        counts = np.fromiter((len(f) for f in found), np.int64, len(found))
        i = rows[np.repeat(np.arange(len(rows)), counts)]
        j = rows[np.concatenate(found).astype(np.int64)] if counts.sum() else np.zeros(0, np.int64)
        ri, rj = radius[i], radius[j]
        hit = (i != j) & (ri > rj) & (owner[i] != owner[j]) & (ri >= ratio * rj)
        flagged[i[hit]] = True
    total = np.bincount(owner, minlength=n_owners)
    covered = np.bincount(owner[flagged], minlength=n_owners)
    keep_owner = total - covered >= min_observations
    return flagged, keep_owner


def main():
    # Both groupings run on one thread whatever the mask; the mask is printed so runs can be compared.
    print(f"CPUs in the affinity mask: {len(os.sched_getaffinity(0))}; the groupings use 1 thread each")
    print("viewpoint grouping: K images, E weighted edges; seconds, groups and modularity of each partition")
    print(f"{'K':>5} {'E':>7} | {'ours s':>8} {'grp':>4} {'Q':>7} | {'networkx s':>10} {'grp':>4} {'Q':>7} "
          f"{'nx/ours':>8} | {'igraph s':>8} {'grp':>4} {'Q':>7} {'ig/ours':>8}")
    for k, e, ot, og, oq, nt, ng, nq, it, ign, iq in grouping_rows():
        print(f"{k:>5} {e:>7} | {ot:>8.4f} {og:>4} {oq:>7.4f} | {nt:>10.3f} {ng:>4} {nq:>7.4f} {nt / ot:>8.1f} | "
              f"{it:>8.4f} {ign:>4} {iq:>7.4f} {it / ot:>8.2f}")
        sys.stdout.flush()

    rng = np.random.default_rng(1)
    image, owner, xy, reach, radius, n_owners = cover_rows(rng)
    ours_t, ours = timed(lambda: an.covered_by_finer(image, owner, xy, reach, radius, n_owners))
    sc_t, (flagged, keep_owner) = timed(lambda: scipy_rule(image, owner, xy, reach, radius, n_owners))
    same = np.array_equal(ours["flagged"], flagged) and np.array_equal(ours["keep_owner"], keep_owner)
    print()
    print("covered_by_finer on 10^6 rows in 1000 images")
    print(f"{'ours s':>8} {'cKDTree s':>10} {'ckd/ours':>9}  same verdict  pairs")
    print(f"{ours_t:>8.3f} {sc_t:>10.3f} {sc_t / ours_t:>9.2f}  {str(same):>12}  {ours['census']['pairs_contained']}")


if __name__ == "__main__":
    main()
