"""Times ZTK on the host against plain PyTorch, and prints the ratios as a table.

The contenders of a row take turns, their results are compared, and the median time of each counts. Results
go into new tensors, as in a network, so the cost of fresh memory is included on both sides.
"""

import copy
import ctypes
import itertools
import json
import re
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import segment_shapes
import torch
import torch.nn.functional as F
import ZTK
from layers import cube, torch_normalise

EXTENT = 256
SIZE, HALF, ONE, TWO, THREE, NONE = cube(EXTENT), cube(128), cube(1), cube(2), cube(3), torch.empty(0)


def surfaces(count):
    """Voxels on patchy, overlapping spheres: about 11 of 27 neighbours each, and 5% of their bounding box."""
    extent = round((count / 0.05) ** (1 / 3))
    sites = {}
    while len(sites) < count:
        radius = extent * (0.2 + 0.2 * float(torch.rand(1)))
        points = F.normalize(torch.randn(int(28 * radius**2), 3), dim=1) * radius + extent * torch.rand(3)
        points = points[((points >= 0) & (points < extent)).all(1)].long()
        sites.update(dict.fromkeys(sorted(map(tuple, points.tolist()))))
    return torch.tensor(list(sites)[:count])


def make_batch(count):
    """Rows (x, y, z, sample) of four samples, shuffled."""
    coords = torch.cat([F.pad(surfaces(count // 4), (0, 1), value=sample) for sample in range(4)])
    return coords[torch.randperm(len(coords))]


def forward(layer, *where, x, rest=()):
    y = torch.empty(0)
    getattr(ZTK, layer + "_updateOutput")(*where, x, y, *rest)
    return y


def enter(coords, size=SIZE):
    m = ZTK.Metadata_3()
    ZTK.InputLayer_updateOutput(m, size, coords, torch.empty(len(coords), 0), torch.empty(0), 0, 3)
    return m


def build_rules(layer, lists, *where, rows):
    """A convolution without planes does nothing but build its rulebook."""
    forward(layer, *where, x=torch.empty(rows, 0), rest=(torch.empty(lists, 1, 0, 0), NONE))


def pairs_by_sorting(coords):
    """(input rows, output rows) for each offset of a 3x3x3 filter."""
    strides = torch.tensor([1 << 20, 1 << 10, 1, 1 << 30])
    keys, rows = ((coords + 1) * strides).sum(1).sort()
    pairs = []
    for step in itertools.product((-1, 0, 1), repeat=3):
        wanted = keys + (torch.tensor(step) * strides[:3]).sum()
        place = torch.searchsorted(keys, wanted).clamp_(max=len(keys) - 1)
        found = (keys[place] == wanted).nonzero()[:, 0]
        pairs.append((rows[place[found]], rows[found]))
    return pairs


def plain_convolution(x, weight, pairs, rows):
    y = x.new_zeros(rows, weight.size(-1))
    for block, (inputs, outputs) in zip(weight, pairs):
        y.index_add_(0, outputs, x.index_select(0, inputs).mm(block[0]))
    return y


def first_two_close(results):
    torch.testing.assert_close(results[0], results[1], rtol=1e-3, atol=1e-3)


def race(*contenders, agree=False, rounds=7):
    """The median seconds of each, after one round to warm up. One may be a pair (prepare, run on its result).
    With `agree`, the results of that round are checked: the first two compared, or by the function given."""
    contenders = [c if isinstance(c, tuple) else (lambda: None, lambda _, c=c: c()) for c in contenders]
    times = [[] for _ in contenders]
    for turn in range(rounds + 1):
        results = []
        for (prepare, run), seconds in zip(contenders, times):
            state = prepare()
            start = time.perf_counter()
            results.append(run(state))
            seconds.append(time.perf_counter() - start)
            del state
        if agree and turn == 0:
            (agree if callable(agree) else first_two_close)(results)
    return [statistics.median(seconds[1:]) for seconds in times]


def megabytes(field):
    return int(re.search(field + r":\s*(\d+)", Path("/proc/self/status").read_text()).group(1)) / 1024


PEAKS = []


def extra_memory(run):
    """How far the resident memory rises during a call."""
    PEAKS.append(megabytes("VmHWM"))
    ctypes.CDLL(None).malloc_trim(0)
    Path("/proc/self/clear_refs").write_text("5")
    before = megabytes("VmRSS")
    run()
    return megabytes("VmHWM") - before


def new_rulebook(path, size, filter_size, threads):
    """Run in a process of its own: how far the resident memory and the address space rise while the first
    submanifold rulebook of the sites saved at `path` is built, then the time of a new one. Later builds may take
    the free room of earlier ones, which hides what they map; the peak of the address space cannot be reset, so the
    room between it and the present size is first reserved, without memory or access."""
    torch.set_num_threads(threads)
    coords, size = torch.load(path), cube(size)
    build = lambda m: build_rules("SubmanifoldConvolution", filter_size**3, size, cube(filter_size), m, rows=len(coords))
    m = enter(coords, size)
    libc, gomp = ctypes.CDLL(None), ctypes.CDLL("libgomp.so.1")
    # Each thread takes the heap of its own that it would have taken in the layers before.
    libc.malloc.restype, libc.free.argtypes = ctypes.c_void_p, [ctypes.c_void_p]
    take_heap = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(lambda _: libc.free(libc.malloc(64)))
    gomp.GOMP_parallel(take_heap, None, ctypes.c_uint(threads), ctypes.c_uint(0))
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.malloc_trim(0)
    if gap := int((megabytes("VmPeak") - megabytes("VmSize")) * 2**20):
        no_access, private, anonymous, no_reserve = 0, 0x02, 0x20, 0x4000
        libc.mmap(None, gap, no_access, private | anonymous | no_reserve, -1, 0)
    Path("/proc/self/clear_refs").write_text("5")
    resident, mapped = megabytes("VmRSS"), megabytes("VmSize")
    build(m)
    resident, mapped = megabytes("VmHWM") - resident, megabytes("VmPeak") - mapped
    (seconds,) = race((lambda: enter(coords, size), build), rounds=3)
    print(json.dumps([seconds, resident, mapped]))


def report(measure, result, target="", met=True):
    print(f"| {measure} | {result} | {target}{'' if met else ' (missed)'} |", flush=True)


def at_least(measure, ratio, target, shown="{:.1f}×"):
    report(measure, shown.format(ratio), "≥ " + shown.format(target).replace(".0", ""), ratio >= target)


def at_most(measure, ratio, target):
    report(measure, f"{ratio:.2f}×", f"≤ {target}×", ratio <= target)


def engine(name, run):
    """Runs with the host convolutions pinned to one engine: the new one that the shapes choose, or the lists."""

    def pinned():
        ctypes.CDLL(ZTK.__file__).ztkPinHostConvolutions(name.encode())
        try:
            return run()
        finally:
            ctypes.CDLL(ZTK.__file__).ztkPinHostConvolutions(b"shapes")

    return pinned


def submanifold_convolution(coords, pairs):
    """The engine that works list by list against the one of pieces, on one thread and on the default count."""
    m, n, square = enter(coords), len(coords), torch.randn(2048, 2048)
    multiply_adds = sum(len(rows) for rows, _ in pairs)
    default = torch.get_num_threads()
    for threads in 1, default:
        torch.set_num_threads(threads)
        for planes, share in (16, 0.35), (32, 0.45), (64, 0.6), (128, 0.6):
            x, dy = torch.randn(n, planes), torch.randn(n, planes)
            weight = torch.randn(27, 1, planes, planes) / planes

            def forward_pass():
                return forward("SubmanifoldConvolution", SIZE, THREE, m, x=x, rest=(weight, NONE))

            def backward():
                gradients = torch.empty(0), dy, weight, torch.zeros_like(weight), NONE
                ZTK.SubmanifoldConvolution_backward(SIZE, THREE, m, x, *gradients)

            contenders = [engine(name, forward_pass) for name in ("lists", "shapes")]
            contenders += [engine(name, backward) for name in ("lists", "shapes")] + [lambda: square.mm(square)]
            if threads == default:
                contenders.append(lambda: plain_convolution(x, weight, pairs, n))
            old, new, old_back, back, product, *plain = race(*contenders, agree=True)
            full_rate = 2048**3 / product
            old_share, new_share = (multiply_adds * planes**2 / seconds / full_rate for seconds in (old, new))
            where = f"{planes} planes, {threads} thread{'s' * (threads > 1)}"
            report(f"Forward, {where} ({old * 1e3:.1f} → {new * 1e3:.1f} ms): share of `torch.mm`'s rate, "
                   "lists → pieces", f"{old_share:.0%} → {new_share:.0%}", f"≥ {share:.0%}", new_share >= share)
            if plain:
                at_least(f"Forward, {where}: speed over plain PyTorch", plain[0] / new, 6)
            report(f"Backward, {where}: time over the forward's, lists → pieces",
                   f"{old_back / old:.2f}× → {back / new:.2f}×", "≤ 2.5×", back / new <= 2.5)
    torch.set_num_threads(default)


def rule_building(coords):
    ours, sorting = race(
        lambda: build_rules("SubmanifoldConvolution", 27, SIZE, THREE, enter(coords), rows=len(coords)),
        lambda: pairs_by_sorting(coords),
    )
    at_least(f"Input layer and rulebook ({ours * 1e3:.0f} ms): speed over sorting", sorting / ours, 2)


def against_dense(coords):
    sites = coords[coords[:, 3] == 0, :3]
    m, x, weight = enter(sites), torch.randn(len(sites), 32), torch.randn(27, 1, 32, 32) / 32
    dense = torch.zeros(1, 32, *(sites.amax(0) + 1).tolist())
    active = (0, slice(None), *sites.T)
    dense[active] = x.T
    kernel = weight.view(3, 3, 3, 32, 32).permute(4, 3, 0, 1, 2).contiguous()
    contenders = (
        lambda: forward("SubmanifoldConvolution", SIZE, THREE, m, x=x, rest=(weight, NONE)),
        lambda: F.conv3d(dense, kernel, padding=1),
    )
    torch.testing.assert_close(contenders[0](), contenders[1]()[active].T, rtol=1e-3, atol=1e-3)
    ours, theirs = race(*contenders)
    at_least(f"One sample, {x.numel() / dense.numel():.0%} occupied: speed over dense `conv3d`", theirs / ours, 20)


def featurewise(rows):
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    x, scale, shift, weight = torch.randn(rows, 32), torch.randn(32), torch.randn(32), torch.randn(32, 32)
    statistic = torch.ones(4, 32)
    for measure, layer, rest, theirs, target in [
        ("Batch normalization with rectifier", "BatchNormalization", (*statistic, scale, shift, 1e-5, 0.9, True, 0),
         lambda: F.batch_norm(x, *statistic[2:], scale, shift, True).relu_(), 1),
        ("Leaky ReLU", "LeakyReLU", (0.1,), lambda: F.leaky_relu(x, 0.1), 1.25),
        ("Affine-ReLU", "AffineReluTrivialConvolution", (scale, shift, weight),
         lambda: torch.addcmul(shift, x, scale).relu_().mm(weight), 2),
    ]:  # fmt: skip
        times = race(lambda: forward(layer, x=x, rest=rest), theirs, agree=True, rounds=15)
        at_most(f"{measure}, one thread: time over PyTorch's", times[0] / times[1], target)
    torch.set_num_threads(threads)


def builders(coords):
    """For each way to make sites or rules, how to prepare it and how to run it."""
    n, rows = len(coords), torch.empty(len(coords), 0)
    by_sample = coords[coords[:, 3].argsort()]
    nonzero, lists, vectors = by_sample.roll(1, 1), by_sample[:, :3].reshape(4, -1, 3), torch.ones(n, 16)
    block = torch.zeros(*(lists[0].amax(0) + 1).tolist(), 1).index_put(tuple(lists[0].T), torch.ones(1))
    keep, new, filled = (torch.rand(n) < 0.7).byte(), ZTK.Metadata_3, lambda: enter(coords)
    sums = keep.cumsum(0)

    def sized():
        m = new()
        m.setInputSpatialSize(SIZE)
        return m

    def rules(layer, count, *sizes):
        return filled, lambda m: build_rules(layer, count, *sizes, m, rows=n)

    return {
        "submanifold rules": rules("SubmanifoldConvolution", 27, SIZE, THREE),
        "permutohedral rules": rules("PermutohedralSubmanifoldConvolution", 13, SIZE),
        "strided rules": rules("Convolution", 8, SIZE, HALF, TWO, TWO),
        "randomized-stride rules": rules("RandomizedStrideConvolution", 8, SIZE, HALF, TWO, TWO),
        "full-convolution rules": (
            filled, lambda m: build_rules("FullConvolution", 8, SIZE, 2 * SIZE, TWO, TWO, m, new(), rows=n)),
        "sparse-to-dense rules": (filled, lambda m: forward("SparseToDense", SIZE, m, x=rows, rest=(0,))),
        "active-pooling rules": (filled, lambda m: forward("ActivePooling", SIZE, m, x=rows, rest=(False,))),
        "input layer": filled,
        "batch-list layer": (
            new, lambda m: forward("BLInputLayer", m, SIZE, lists, x=rows.view(4, n // 4, 0), rest=(3,))),
        "`setInputSpatialLocations`": (
            sized, lambda m: m.setInputSpatialLocations(torch.empty(0), coords, vectors, False)),
        "`createMetadataForDenseToSparse`": (new, lambda m: m.createMetadataForDenseToSparse(SIZE, nonzero, 4)),
        "`addSampleFromThresholdedTensor`": (
            sized, lambda m: m.addSampleFromThresholdedTensor(torch.empty(0), block, 0 * ONE, SIZE, 0)),
        "`sparsifyMetadata`": (filled, lambda m: m.sparsifyMetadata(new(), SIZE, keep, sums)),
    }  # fmt: skip


def scaling(coords):
    large, small = builders(coords), builders(make_batch(len(coords) // 10))
    for name in large:
        times = race(large[name], small[name], rounds=11)
        at_most(f"Ten times the sites, {name}: time", times[0] / times[1], 20)


def grid_extent(coords):
    x, weight = torch.randn(len(coords), 16), torch.randn(27, 1, 16, 16)

    def layers(size):
        m = enter(coords, size)
        y = forward("SubmanifoldConvolution", size, THREE, m, x=x, rest=(weight, NONE))
        return forward("Convolution", size, size // 2, TWO, TWO, m, x=y, rest=(weight[:8], NONE))

    runs = (lambda: layers(cube(2**30)), lambda: layers(cube(2**10)))
    times, memory = race(*runs, agree=True), [extra_memory(run) for run in runs]
    for what, (huge, small) in ("time", times), ("memory", memory):
        ratio = huge / small
        report(f"Grid of extent 2^30 over 2^10: {what}", f"{ratio:.2f}×", "the same", 0.85 < ratio < 1.15)


def pass_memory(*batches):
    for coords in batches:
        m, weight = enter(coords), torch.randn(27, 1, 128, 128)
        x, y, dx = (torch.randn(len(coords), 128) for _ in range(3))
        d_weight = torch.ones_like(weight)

        def both_passes():
            ZTK.SubmanifoldConvolution_updateOutput(SIZE, THREE, m, x, y, weight, NONE)
            ZTK.SubmanifoldConvolution_backward(SIZE, THREE, m, x, dx, y, weight, d_weight, NONE)

        build_rules("SubmanifoldConvolution", 27, SIZE, THREE, m, rows=len(coords))
        # The first call makes the plans that the rulebook keeps; the second shows what a call needs beyond them.
        first = extra_memory(both_passes)
        each = extra_memory(both_passes) / torch.get_num_threads()
        report(f"Working memory per thread, 128 planes, {len(coords):,} sites", f"{each:.1f} MB", "a few MB", each < 4)
        report(f"First call, which makes the plans, {len(coords):,} sites", f"{first:.0f} MB")


def rulebook_memory():
    """The peak memory, the address space and the time of a new submanifold rulebook, on one thread and on all,
    where every input site is distinct: one large sample, whose sites are cut into runs for the threads, and many
    small ones. The lists of far offsets of scattered sites hold few pairs, and are given room for what they hold."""
    default, singles = torch.get_num_threads(), 100_000
    scattered = torch.randint(0, 1000, (2_000_000, 3)).unique(dim=0)
    one_each = torch.cat([torch.randint(0, 15, (singles, 3)), torch.arange(singles)[:, None]], 1)
    with tempfile.TemporaryDirectory() as folder:
        for name, coords, size, filter_size in [
            (f"one sample of {len(scattered):,} scattered sites", scattered, 1000, 3),
            ("the same, 5×5×5", scattered, 1000, 5),
            (f"{singles:,} samples of one site", one_each, 15, 3),
        ]:
            path = Path(folder) / "coords.pt"
            torch.save(coords, path)
            child = [sys.executable, __file__, "new-rulebook", str(path), str(size), str(filter_size)]
            (seconds, resident, mapped), (seconds_all, resident_all, mapped_all) = (
                json.loads(subprocess.run(child + [str(threads)], capture_output=True, check=True).stdout)
                for threads in (1, default)
            )
            report(f"Rulebook of {name}: peak memory, 1 thread; {default}", f"{resident:.0f} MB; {resident_all:.0f} MB",
                   "≤ 1.25× on more threads", resident_all <= 1.25 * resident)  # fmt: skip
            report("The same: address space", f"{mapped:.0f} MB; {mapped_all:.0f} MB")
            report("The same: time", f"{seconds * 1e3:.0f} ms; {seconds_all * 1e3:.0f} ms")


def other_layers(coords):
    m, n, x, weight = enter(coords), len(coords), torch.randn(len(coords), 32), torch.randn(8, 1, 32, 32) / 8
    down, up = (SIZE, HALF, TWO, TWO, m), (HALF, SIZE, TWO, TWO, m)
    coarse = forward("MaxPooling", *down, x=x, rest=(0,))
    key = lambda sites: (sites * torch.tensor([1 << 20, 1 << 10, 1, 1 << 30])).sum(1)
    keys, rows = key(m.getSpatialLocations(HALF)).sort()
    parent = rows[torch.searchsorted(keys, key(coords // torch.tensor([2, 2, 2, 1])))]
    offset = (coords[:, :3] % 2 * torch.tensor([4, 2, 1])).sum(1)
    pairs = [(fine, parent[fine]) for fine in ((offset == k).nonzero()[:, 0] for k in range(8))]
    reverse, spread = [pair[::-1] for pair in pairs], parent[:, None].expand_as(x)
    for measure, layer, where, source, rest, plain in [
        ("Strided convolution", "Convolution", down, x, (weight, NONE),
         lambda: plain_convolution(x, weight, pairs, len(coarse))),
        ("Transposed convolution", "Deconvolution", up, coarse, (weight, NONE),
         lambda: plain_convolution(coarse, weight, reverse, n)),
        ("Max pooling", "MaxPooling", down, x, (0,),
         lambda: torch.zeros_like(coarse).scatter_reduce_(0, spread, x, "amax")),
        ("Average pooling", "AveragePooling", down, x, (0,),
         lambda: torch.zeros_like(coarse).index_add_(0, parent, x).div_(8)),
    ]:  # fmt: skip
        ours, theirs = race(lambda: forward(layer, *where, x=source, rest=rest), plain, agree=True)
        report(f"{measure}, 32 planes ({ours * 1e3:.1f} ms): speed over plain PyTorch", f"{theirs / ours:.1f}×")


def first_passes(coords):
    """What the first forward and backward passes on a new rulebook cost beyond later ones: the making of the plans
    that the rulebook keeps. The rulebook itself is built before, by a pass without planes."""
    m, n, default = enter(coords), len(coords), torch.get_num_threads()
    x, dy, weight = torch.randn(n, 16), torch.randn(n, 16), torch.randn(27, 1, 16, 16) / 16

    def new_rulebook():
        new = enter(coords)
        build_rules("SubmanifoldConvolution", 27, SIZE, THREE, new, rows=n)
        return new

    def forward_pass(m):
        return forward("SubmanifoldConvolution", SIZE, THREE, m, x=x, rest=(weight, NONE))

    def both_passes(m):
        gradients = torch.empty(0), dy, weight, torch.zeros_like(weight), NONE
        ZTK.SubmanifoldConvolution_backward(SIZE, THREE, m, x, *gradients)
        return forward_pass(m), gradients[0]

    for threads in 1, default:
        torch.set_num_threads(threads)
        contenders = (new_rulebook, both_passes), lambda: both_passes(m), lambda: forward_pass(m)
        first, later, later_forward = race(*contenders, agree=True)
        where = f"{threads} thread{'s' * (threads > 1)}"
        at_most(f"First passes on a new 3×3×3 rulebook, 16 planes, {where} ({first * 1e3:.1f} ms, later ones "
                f"{later * 1e3:.1f} ms): the time beyond later ones, in later forward passes",
                (first - later) / later_forward, 1)  # fmt: skip
    torch.set_num_threads(default)


def multiply_adds(output):
    """Those of every convolution behind `output` in both passes: three times what the forward passes counted from
    the pairs of their rulebooks, which `layers.Convolve` keeps on its nodes of the graph."""
    nodes, seen, count = [output.grad_fn], set(), 0
    while nodes:
        node = nodes.pop()
        if node is not None and node not in seen:
            seen.add(node)
            count += getattr(node, "multiply_adds", 0)
            nodes += [following for following, _ in node.next_functions]
    return 3 * count


def steps_agree(results):
    """First steps of the U-Net, from the same weights, give the same outputs and gradients. Batch normalization
    cancels most of what a gradient adds up, so its rounding, which differs from engine to engine as from one
    thread count to another, is compared with the gradient's norm."""
    (y, gradients), *others = results
    for other_y, other_gradients in others:
        torch.testing.assert_close(other_y, y, rtol=1e-3, atol=1e-3)
        for other, gradient in zip(other_gradients, gradients):
            assert (other - gradient).norm() <= 0.02 * gradient.norm(), "the engines' gradients differ"


def u_net_steps(coords):
    """Training steps of a four-level U-Net with n, 2n, 3n and 4n planes, with a new Metadata each, so that every
    rulebook and plan is new as when each batch is new, and with one kept, for each engine. Their multiply-adds are
    counted from the pairs of the rulebooks, and set against the rate of the square product on as many threads."""
    n, square = len(coords), torch.randn(2048, 2048)
    for planes, share in (16, 0.24), (32, 0.40), (64, 0.52):
        first = segment_shapes.Level(planes, 2 * planes, 3 * planes, 4 * planes, normalise=torch_normalise)
        x, dy = torch.randn(n, planes), torch.randn(n, planes)
        count = multiply_adds(first(x, EXTENT, enter(coords)))

        def contender(name, kept):
            network = copy.deepcopy(first)
            optimiser = torch.optim.Adam(network.parameters())
            m = enter(coords) if kept else None

            def step():
                y = network(x, EXTENT, enter(coords) if m is None else m)
                optimiser.zero_grad()
                y.backward(dy)
                optimiser.step()
                return y.detach(), [parameter.grad for parameter in network.parameters()]

            return engine(name, step)

        contenders = [contender(name, kept) for kept in (False, True) for name in ("lists", "shapes")]
        contenders.append(lambda: square.mm(square))
        *steps, product = race(*contenders, agree=lambda results: steps_agree(results[:-1]), rounds=5)
        full_rate = 2048**3 / product
        for kept, (old, new) in (False, steps[:2]), (True, steps[2:]):
            old_share, new_share = (count / seconds / full_rate for seconds in (old, new))
            measure = (f"U-Net step, {planes} planes, {count / 1e9:.1f} G multiply-adds, Metadata "
                       f"{'kept' if kept else 'new'} ({old * 1e3:.0f} → {new * 1e3:.0f} ms): share of `torch.mm`'s "
                       "rate, lists → chosen")  # fmt: skip
            shown = f"{old_share:.0%} → {new_share:.0%}"
            report(measure, shown, "" if kept else f"≥ {share:.0%}", kept or new_share >= share)


def training_step():
    network, (coords, labels) = segment_shapes.UNet(), segment_shapes.make_batch(4)
    optimiser = torch.optim.Adam(network.parameters())
    (seconds,) = race(lambda: segment_shapes.training_step(network, optimiser, coords, labels), rounds=15)
    report(f"One training step of the example, {len(coords):,} points", f"{seconds * 1e3:.0f} ms")


def main():
    warnings.filterwarnings("ignore", "scatter_reduce")
    torch.manual_seed(0)
    coords = make_batch(200_000)
    pairs = pairs_by_sorting(coords)
    processor = re.search(r"model name\s*: (.*)", Path("/proc/cpuinfo").read_text())
    processor = processor.group(1) if processor else "Unknown processor"
    neighbours = sum(len(rows) for rows, _ in pairs) / len(coords)
    print(f"{processor}, {torch.get_num_threads()} threads, PyTorch {torch.__version__}.")
    maps = Path("/proc/self/maps").read_text()
    blas = sorted(set(re.findall(r"[^/\s]+/lib(?:blas|mkl_rt)\.so[.\d]*$", maps, re.MULTILINE)))
    print(f"BLAS: {', '.join(blas) or 'linked into PyTorch'}.")
    print(f"{len(coords):,} sites in 4 samples, {neighbours:.1f} neighbours each.\n")
    print("| Measure | Result | Target |\n|---|---|---|")
    sections = {
        "convolution": lambda: submanifold_convolution(coords, pairs),
        "rules": lambda: rule_building(coords),
        "dense": lambda: against_dense(coords),
        "featurewise": lambda: featurewise(len(coords)),
        "scaling": lambda: scaling(coords),
        "extent": lambda: grid_extent(coords),
        "memory": lambda: (pass_memory(make_batch(20_000), coords), rulebook_memory()),
        "layers": lambda: other_layers(coords),
        "plans": lambda: first_passes(coords),
        "u-net": lambda: u_net_steps(coords),
        "training": training_step,
    }
    for name in sys.argv[1:] or sections:
        sections[name]()
    print(f"\nPeak memory of the whole run: {max(*PEAKS, 0, megabytes('VmHWM')):.0f} MB.")


if __name__ == "__main__":
    if sys.argv[1:2] == ["new-rulebook"]:
        new_rulebook(sys.argv[2], *map(int, sys.argv[3:]))
    else:
        main()
