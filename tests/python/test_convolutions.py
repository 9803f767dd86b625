import geometry
import pytest
import torch
import torch.nn.functional as F
from support import assert_close, assert_equal, gradients, holding, leaves, longs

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
def test_outputs_gradients_and_counts_match_brute_force(ztk, name, dimension, sites, groups, ip, op, with_bias):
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
def test_every_tile_size_and_long_lists(ztk, name, pairs, groups, ip, op):
    check(ztk, name, geometry.line(pairs, reverse=name == "Deconvolution"), groups, ip, op)


@pytest.mark.parametrize("planes", [(8, 8), (70, 90)])
def test_rows_that_repeat_in_a_list_receive_every_addition(ztk, planes):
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
