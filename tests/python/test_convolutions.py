import ctypes

import geometry
import pytest
import torch
import torch.nn.functional as F
import ZTK
from support import LIBRARY, assert_close, assert_equal, gradients, holding, leaves, longs, random_sites

FAMILIES = {
    "SubmanifoldConvolution": geometry.submanifold,
    "PermutohedralSubmanifoldConvolution": geometry.permutohedral,
    "Convolution": geometry.strided,
    "RandomizedStrideConvolution": geometry.randomized,
    "Deconvolution": lambda *where: geometry.transposed(geometry.strided(*where)),
    "FullConvolution": geometry.full,
}


def by_brute_force(layer, x, weight):
    offsets, inputs, outputs = layer.pairs()
    y = x.new_zeros(len(layer.output_sites()), weight.size(1), weight.size(3))
    for k, block in enumerate(weight):
        rows = x[inputs[offsets == k]].view(-1, *block.shape[:2])
        y = y.index_add(0, outputs[offsets == k], torch.einsum("ngi,gio->ngo", rows, block))
    return y.flatten(1)


# The engines of the host convolutions, pinned in turn. The first lets the shapes choose, as they do unpinned.
ENGINES = ["shapes", "lists", "avx512", "avx2", "portable"]
KERNELS = ENGINES[2:]


def pin(engine):
    """Pins the host convolutions to an engine. False where this processor lacks its instructions."""
    return LIBRARY.ztkPinHostConvolutions(engine.encode())


LIBRARY.ztkPinHostConvolutions.restype = ctypes.c_bool


@pytest.fixture(autouse=True)
def shapes_choose():
    yield
    pin("shapes")


@pytest.fixture(params=ENGINES)
def engine(request, ztk):
    if ztk.on_gpu and request.param != "shapes":
        pytest.skip("the engines are the host's")
    if not pin(request.param):
        pytest.skip(f"this processor runs no {request.param} kernel")


@pytest.fixture
def host(ztk):
    """For tests of the host's engines alone."""
    if ztk.on_gpu:
        pytest.skip("the engines are the host's")


def crowded(count, extent=32):
    """A 3x3x3 submanifold layer with enough sites and pairs that the shapes choose the pieces."""
    size, window = longs(extent, extent, extent), longs(3, 3, 3)
    sites = random_sites(size, count)
    steps = [[t - 1 for t in tap] for tap in geometry.taps(window)]
    return geometry.neighbours((size, window, holding(size, sites)), sites, steps)


def densely(layer, x, weight):
    """A submanifold layer of window 3 as dense convolution, read at the sites."""
    size, window, _ = layer.arguments
    dense = geometry.to_dense(x, layer.inputs, size)
    groups = weight.size(1)
    kernel = weight.view(*window.tolist(), *weight.shape[1:]).movedim((-3, -1, -2), (0, 1, 2)).flatten(0, 1)
    convolved = getattr(F, f"conv{len(size)}d")(dense, kernel, groups=groups, padding=1)
    return geometry.at_sites(convolved, layer.output_sites())


def convolve(layer, x, weight, bias):
    y = torch.empty(0)
    ZTK.SubmanifoldConvolution_updateOutput(*layer.arguments, x, y, weight, bias)
    return y


def backward(ztk, name, layer, x, dy, weight, d_weight, d_bias):
    dx = ztk.empty()
    getattr(ztk, name + "_backward")(*layer.arguments, x, dx, dy, weight, d_weight, d_bias)
    return dx, d_weight, d_bias


def check(ztk, name, layer, groups, ip, op, with_bias=True, oracle=by_brute_force):
    """Both passes on whole numbers, where any lost or doubled term shows as an exact mismatch."""
    x, weight = ztk.integers(len(layer.inputs), groups * ip), ztk.integers(layer.offsets, groups, ip, op)
    bias, y = ztk.integers(groups * op * with_bias), ztk.full(7, 5)
    count = getattr(ztk, name + "_updateOutput")(*layer.arguments, x, y, weight, bias)
    inputs = leaves(x, weight, bias)
    expected = oracle(layer, *inputs[:2]) + (inputs[2] if with_bias else 0)
    assert_equal(y, expected)
    assert count == len(layer.links) * groups * ip * op

    dy = ztk.integers(*y.shape)
    found = backward(ztk, name, layer, x, dy, weight, torch.zeros_like(weight), torch.zeros_like(bias))
    for actual, wanted in zip(found, gradients(expected, dy, inputs)):
        assert_equal(actual, wanted)


@pytest.mark.parametrize("name", FAMILIES)
@pytest.mark.parametrize(
    "dimension, sites, groups, ip, op, with_bias",
    [(1, 90, 1, 3, 5, True), (2, 90, 2, 8, 16, False), (3, 150, 3, 1, 1, True), (4, 200, 1, 8, 12, False),
     (5, 200, 2, 20, 17, False), (6, 200, 1, 2, 3, True), (2, 0, 2, 3, 4, True)],
)  # fmt: skip
def test_outputs_gradients_and_counts_match_brute_force(ztk, engine, name, dimension, sites, groups, ip, op, with_bias):
    check(ztk, name, FAMILIES[name](dimension, sites), groups, ip, op, with_bias)


@pytest.mark.parametrize("name", ["SubmanifoldConvolution", "Convolution", "Deconvolution", "FullConvolution"])
@pytest.mark.parametrize("dimension", [1, 2, 3])
def test_results_match_the_dense_operators(ztk, name, dimension):
    fine, coarse, window, stride = geometry.sizes(dimension)
    convolve, upsample = getattr(F, f"conv{dimension}d"), getattr(F, f"conv_transpose{dimension}d")

    def densely(layer, x, weight):
        dense = geometry.to_dense(x, layer.inputs, layer.arguments[0])
        kernel = weight.view(*window.tolist(), *weight.shape[1:])
        if name in ("Deconvolution", "FullConvolution"):
            kernel = kernel.movedim((-3, -2, -1), (0, 1, 2)).flatten(0, 1)
            dense = F.pad(upsample(dense, kernel, stride=stride.tolist(), groups=2), (0, 1) * dimension)
        else:
            kernel = kernel.movedim((-3, -1, -2), (0, 1, 2)).flatten(0, 1)
            where = dict(stride=stride.tolist()) if name == "Convolution" else dict(padding=(window // 2).tolist())
            dense = convolve(dense, kernel, groups=2, **where)
        return geometry.at_sites(dense, layer.output_sites())

    check(ztk, name, FAMILIES[name](dimension, 100), 2, 3, 4, oracle=densely)


@pytest.mark.parametrize("name", ["Convolution", "Deconvolution"])
@pytest.mark.parametrize(
    "pairs, groups, ip, op",
    [(200, 1, 64, 128), (100, 2, 64, 32), (100, 1, 16, 48), (100, 1, 24, 40), (64, 1, 8, 8), (9000, 1, 8, 16),
     (5000, 2, 3, 35)],
)  # fmt: skip
def test_every_tile_size_and_long_lists(ztk, engine, name, pairs, groups, ip, op):
    check(ztk, name, geometry.line(pairs, reverse=name == "Deconvolution"), groups, ip, op)


@pytest.mark.parametrize("planes", [(8, 8), (70, 90)])
def test_rows_that_repeat_in_a_list_receive_every_addition(ztk, engine, planes):
    down = geometry.coinciding()
    check(ztk, "RandomizedStrideConvolution", down, 1, *planes, with_bias=False)
    check(ztk, "Convolution", down, 1, *planes, with_bias=False)
    check(ztk, "Deconvolution", geometry.transposed(down), 1, *planes, with_bias=False)


def test_the_host_overwrites_parameter_gradients_and_the_gpu_adds_to_them(ztk):
    size = longs(9)
    layer = geometry.neighbours((size, longs(3), holding(size, longs((1, 0), (5, 0)))), longs(), [])
    x, dy = ztk.tensor([[1], [2]]), ztk.tensor([[3], [4]])
    old = ztk.full(100, 3, 1, 1, 1), ztk.full(100, 1)
    _, d_weight, d_bias = backward(ztk, "SubmanifoldConvolution", layer, x, dy, ztk.full(1, 3, 1, 1, 1), *old)
    kept = 100 * ztk.on_gpu
    assert d_weight.flatten().tolist() == [100, kept + 11, 100]
    assert d_bias.tolist() == [kept + 7]


def test_a_repeated_backward_pass_gives_the_same_bits_on_the_host(ztk):
    if ztk.on_gpu:
        pytest.skip("blocks add their shares in any order")
    layer = geometry.line(20000)
    x, dy, weight = ztk.randn(40000, 16), ztk.randn(20000, 16), ztk.randn(2, 1, 16, 16)
    runs = [backward(ztk, "Convolution", layer, x, dy, weight, weight * 0, ztk.full(0, 16)) for _ in range(4)]
    for run in runs[1:]:
        assert all(map(torch.equal, run, runs[0]))


def test_sites_outside_every_window_get_the_bias_and_give_it_a_gradient(ztk):
    arguments = longs(2), longs(8), longs(1), longs(4), holding(longs(8), longs((1, 0), (2, 0)))
    weight, nothing, y, d_bias = ztk.randn(1, 1, 3, 2), ztk.empty(), ztk.empty(), ztk.full(0, 2)
    assert ztk.Deconvolution_updateOutput(*arguments, nothing, y, weight, ztk.full(5, 1)) == 0
    assert_equal(y, [[5, 5], [5, 5]])
    ztk.Deconvolution_backward(*arguments, nothing, ztk.empty(), y, weight, weight * 0, d_bias)
    assert_equal(d_bias, [10, 10])


def test_a_filter_of_one_at_equal_sizes_keeps_the_rows(ztk):
    size, one = longs(5, 5), longs(1, 1)
    sites = longs((4, 0, 1), (0, 0, 0), (2, 3, 0))
    m, x, weight, y = holding(size, sites), ztk.randn(3, 2), ztk.randn(1, 1, 2, 4), ztk.empty()
    ztk.Convolution_updateOutput(size, size, one, one, m, x, y, weight, ztk.empty())
    assert_close(y, x @ weight[0, 0])
    assert_equal(m.getSpatialLocations(size), sites)


def test_the_pieces_match_dense_convolution_where_the_shapes_choose_them(ztk):
    check(ztk, "SubmanifoldConvolution", crowded(10000), 2, 16, 8, oracle=densely)


def test_every_kernel_gives_the_same_bits_at_any_thread_count(ztk, host):
    layer = crowded(10000)
    n = len(layer.inputs)
    x, dy, weight, bias = torch.randn(n, 16), torch.randn(n, 32), torch.randn(27, 1, 16, 32), torch.randn(32)
    threads, runs = torch.get_num_threads(), {}
    try:
        for engine in filter(pin, ["shapes", *KERNELS]):
            for count in 1, 3, 8:
                torch.set_num_threads(count)
                y = convolve(layer, x, weight, bias)
                dx, d_weight, _ = backward(ztk, "SubmanifoldConvolution", layer, x, dy, weight, weight * 0, bias * 0)
                runs[engine, count] = y, dx, d_weight
    finally:
        torch.set_num_threads(threads)
    y, dx, d_weight = runs["shapes", 1]
    inputs = leaves(x, weight)
    expected = densely(layer, *inputs) + bias
    assert_close(y, expected)
    assert_close(dx, gradients(expected, dy, inputs)[0])
    for (engine, count), run in runs.items():
        assert torch.equal(run[0], y) and torch.equal(run[1], dx)
        # Each thread adds a part of the weight gradient.
        assert torch.equal(run[2], runs["shapes", count][2])
    pin("lists")
    assert not torch.equal(convolve(layer, x, weight, bias), y)


def test_few_sites_keep_the_lists(host):
    layer = crowded(1000)
    x, weight, bias = torch.randn(len(layer.inputs), 16), torch.randn(27, 1, 16, 16), torch.randn(16)
    by_shape = convolve(layer, x, weight, bias)
    pin("lists")
    assert torch.equal(convolve(layer, x, weight, bias), by_shape)
    assert any(map(pin, KERNELS))
    assert not torch.equal(convolve(layer, x, weight, bias), by_shape)


def test_plans_give_the_sums_of_the_lists_on_shared_rulebooks_and_after_the_sites_change(host):
    """A submanifold rulebook's two plans share one order of sites, a strided rulebook's plans serve its transpose
    too, and all of them go when the sites are replaced. Whole numbers make any lost, doubled or stale pair show."""
    size, half, window, two, m = longs(40, 40, 40), longs(20, 20, 20), longs(3, 3, 3), longs(2, 2, 2), ZTK.Metadata_3()
    kernel = next(filter(pin, KERNELS))

    def passes(engine, n):
        pin(engine)
        results = []
        for name, where, lists in [
            ("SubmanifoldConvolution", (size, window), 27),
            ("Convolution", (size, half, two, two), 8),
            ("Deconvolution", (half, size, two, two), 8),
        ]:
            rows = len(results[-3]) if name == "Deconvolution" else n
            x, weight = torch.randint(-3, 4, (rows, 16)).float(), torch.randint(-3, 4, (lists, 1, 16, 16)).float()
            y, dx, d_weight = torch.empty(0), torch.empty(0), torch.zeros_like(weight)
            getattr(ZTK, name + "_updateOutput")(*where, m, x, y, weight, torch.empty(0))
            getattr(ZTK, name + "_backward")(*where, m, x, dx, y, weight, d_weight, torch.empty(0))
            results += [y, dx, d_weight]
        return results

    for count in 20000, 9000:
        m.clear()
        n = len(holding(size, random_sites(size, count), m).getSpatialLocations(size))
        torch.manual_seed(count)
        ours = passes(kernel, n)
        torch.manual_seed(count)
        assert all(map(torch.equal, ours, passes("lists", n)))
