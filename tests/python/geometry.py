"""Layers on random sites, each with the pairs that it should join, worked out from the coordinates alone."""

import itertools
import statistics
from dataclasses import dataclass

import torch
import ZTK
from support import holding, longs, metadata, random_sites


@dataclass
class Layer:
    arguments: tuple  # The sizes and the Metadata, as the layer's functions take them.
    inputs: torch.Tensor  # Rows of (coordinates..., sample).
    output_sites: object  # Gives the outputs, once the layer has run.
    links: list  # (filter offset, input site, output site)
    offsets: int
    creates_sites: bool = True

    def pairs(self):
        """Tensors of filter offsets, input rows and output rows. Checks the output sites on the way."""
        input_row = {site: i for i, site in enumerate(as_tuples(self.inputs))}
        output_row = {site: i for i, site in enumerate(as_tuples(self.output_sites()))}
        if self.creates_sites:
            assert set(output_row) == {output for _, _, output in self.links}
        return longs(*[(k, input_row[x], output_row[y]) for k, x, y in self.links]).view(-1, 3).unbind(1)


def as_tuples(sites):
    return [tuple(site) for site in sites.tolist()]


def taps(size):
    return list(itertools.product(*map(range, size.tolist())))


def sizes(dimension):
    """The fine size, the coarse size, the window and its stride. The last fine coordinate lies in no window."""
    window = longs(3, 2, 2, 1, 1, 2)[:dimension]
    stride = longs(2, 1, 3, 1, 1, 2)[:dimension]
    coarse = longs(30) if dimension == 1 else longs(6, 4, 2, 2, 1, 1)[:dimension]
    return (coarse - 1) * stride + window + (torch.arange(dimension) == 0), coarse, window, stride


def neighbours(arguments, sites, steps):
    active = set(as_tuples(sites))
    moved = ((k, (*map(sum, zip(x, step)), x[-1]), x) for k, step in enumerate(steps) for x in active)
    return Layer(arguments, sites, lambda: sites, [link for link in moved if link[1] in active], len(steps))


def submanifold(dimension, count):
    size, _, window, _ = sizes(dimension)
    sites = random_sites(size, count)
    steps = [[t - w // 2 for t, w in zip(tap, window.tolist())] for tap in taps(window)]
    return neighbours((size, window, holding(size, sites)), sites, steps)


def permutohedral(dimension, count):
    size = sizes(dimension)[0]
    sites = random_sites(size, count)
    steps = [s for s in itertools.product((-1, 0, 1), repeat=dimension) if s.count(1) < 2 > s.count(-1)]
    return neighbours((size, holding(size, sites)), sites, sorted(steps, key=lambda s: (any(s), s[::-1])))


def windows(m, starts, fine, coarse, window, stride, sites):
    """starts[d][j] is where window j begins in dimension d."""
    links = []
    for x in as_tuples(sites):
        for k, tap in enumerate(taps(window)):
            hits = ([j for j, start in enumerate(line) if start + t == c] for line, t, c in zip(starts, tap, x))
            links += [(k, x, (*j, x[-1])) for j in itertools.product(*hits)]
    arguments = (fine, coarse, window, stride, holding(fine, sites, m))
    return Layer(arguments, sites, lambda: m.getSpatialLocations(coarse), links, len(taps(window)))


def strided(dimension, count):
    fine, coarse, window, stride = sizes(dimension)
    starts = [range(0, n * s, s) for n, s in zip(coarse.tolist(), stride.tolist())]
    return windows(metadata(dimension), starts, fine, coarse, window, stride, random_sites(fine, count))


def drawn_starts(m, all_sizes):
    """A Metadata always draws the same windows, so they can be read off by pooling coordinates along the axes."""
    (fine, coarse, window, _), starts = all_sizes, []
    for d in range(len(fine)):
        axis = torch.zeros(int(fine[d]), len(fine) + 1, dtype=torch.int64)
        axis[:, d] = torch.arange(int(fine[d]))
        ends = torch.empty(0)
        ZTK.RandomizedStrideMaxPooling_updateOutput(*all_sizes, holding(fine, axis, m), axis + 1.0, ends, 0)
        start = dict(zip(m.getSpatialLocations(coarse)[:, d].tolist(), (ends[:, d].long() - window[d]).tolist()))
        starts.append([start[j] for j in range(int(coarse[d]))])
        m.clear()
    return starts


def randomized(dimension, count):
    m, all_sizes = metadata(dimension), sizes(dimension)
    return windows(m, drawn_starts(m, all_sizes), *all_sizes, random_sites(all_sizes[0], count))


def coinciding():
    """Randomized windows of stride 1, cached where the layers with a regular stride find them too.

    Hundreds of them coincide on the first site, so that many threads and blocks meet at its row.
    """
    m, all_sizes = metadata(3), (longs(3001, 3001, 3001), longs(3000, 3000, 3000), longs(2, 1, 1), longs(1, 1, 1))
    starts = drawn_starts(m, all_sizes)
    crowded = longs((*(statistics.mode(line) for line in starts), 1))
    layer = windows(m, starts, *all_sizes, torch.cat([crowded, random_sites(all_sizes[0], 100)]))
    ZTK.RandomizedStrideMaxPooling_updateOutput(*layer.arguments, torch.empty(len(layer.inputs), 0), torch.empty(0), 0)
    return layer


def transposed(down):
    fine, coarse, window, stride, m = down.arguments
    ZTK.MaxPooling_updateOutput(*down.arguments, torch.empty(len(down.inputs), 0), torch.empty(0), 0)
    links = [(k, y, x) for k, x, y in down.links]
    arguments = coarse, fine, window, stride, m
    return Layer(arguments, down.output_sites(), lambda: down.inputs, links, down.offsets, False)


def full(dimension, count):
    fine, coarse, window, stride = sizes(dimension)
    sites, out = random_sites(coarse, count), metadata(dimension)
    links = [
        (k, x, (*(c * s + t for c, s, t in zip(x, stride.tolist(), tap)), x[-1]))
        for k, tap in enumerate(taps(window))
        for x in as_tuples(sites)
    ]
    arguments = (coarse, fine, window, stride, holding(coarse, sites), out)
    return Layer(arguments, sites, lambda: out.getSpatialLocations(fine), links, len(taps(window)))


def line(count, reverse=False):
    """A long layer of window 2 and stride 2 on a line without gaps, so that each list has `count` pairs."""
    fine, coarse, two = longs(2 * count), longs(count), longs(2)
    sites = torch.stack([torch.randperm(2 * count), torch.zeros(2 * count, dtype=torch.int64)], 1)
    m = holding(fine, sites)
    links = [(x % 2, (x, 0), (x // 2, 0)) for x in range(2 * count)]
    layer = Layer((fine, coarse, two, two, m), sites, lambda: m.getSpatialLocations(coarse), links, 2)
    return transposed(layer) if reverse else layer


def to_dense(rows, sites, size, samples=3):
    dense = rows.new_zeros(samples, *size.tolist(), rows.size(1))
    return dense.index_put(tuple(sites.roll(1, 1).T), rows).movedim(-1, 1)


def at_sites(dense, sites):
    return dense.movedim(1, -1)[tuple(sites.roll(1, 1).T)]
