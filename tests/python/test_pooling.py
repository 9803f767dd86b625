import mmap

import geometry
import pytest
import torch
import torch.nn.functional as F
from support import assert_close, assert_equal, gradients, holding, leaves, longs, metadata, random_sites

# (dimension, sites, planes, nFeaturesToDrop)
CASES = [(1, 90, 3, 0), (2, 90, 40, 2), (3, 150, 5, 5), (4, 200, 1, 0), (6, 200, 7, 3), (2, 0, 4, 1)]


def pool(ztk, name, layer, x, drop=0):
    y = ztk.full(7, 5)
    getattr(ztk, name + "_updateOutput")(*layer.arguments, x, y, drop)
    return y


def check_max(ztk, name, layer, planes, drop=0):
    x = ztk.integers(len(layer.inputs), planes)
    y, dx = pool(ztk, name, layer, x, drop), ztk.empty()
    dy = ztk.integers(*y.shape)
    getattr(ztk, name + "_updateGradInput")(*layer.arguments, x, dx, y, dy, drop)

    _, inputs, outputs = layer.pairs()
    x, dy = x.cpu()[:, drop:], dy.cpu()
    expected = torch.zeros_like(dy)
    for i, o in zip(inputs.tolist(), outputs.tolist()):
        expected[o] = torch.maximum(expected[o], x[i])
    assert_equal(y, expected)
    shares = dy[outputs] * (x[inputs] == expected[outputs])
    assert_equal(dx, F.pad(torch.zeros_like(x).index_add(0, inputs, shares), (drop, 0)))


def check_linear(ztk, name, layer, planes, drop=0):
    x = ztk.integers(len(layer.inputs), planes)
    y = pool(ztk, name, layer, x, drop)
    _, inputs, outputs = layer.pairs()
    (leaf,) = leaves(x)
    expected = leaf.new_zeros(y.shape).index_add(0, outputs, leaf[inputs, drop:])
    dx, dy = ztk.full(9, *x.shape), ztk.integers(*y.shape)
    if name == "UnPooling":
        ztk.UnPooling_updateGradInput(*layer.arguments, dx, dy, drop)
        dx -= 9
    else:
        ztk.AveragePooling_updateGradInput(*layer.arguments, x, dx, dy, drop)
        expected = expected / layer.offsets
    assert_close(y, expected)
    assert_close(dx, gradients(expected, dy, [leaf])[0])


@pytest.mark.parametrize("dimension, sites, planes, drop", CASES)
def test_pooling_matches_brute_force(ztk, dimension, sites, planes, drop):
    down = geometry.strided(dimension, sites)
    check_max(ztk, "MaxPooling", down, planes, drop)
    check_max(ztk, "RandomizedStrideMaxPooling", geometry.randomized(dimension, sites), planes, drop)
    check_linear(ztk, "AveragePooling", down, planes, drop)
    check_linear(ztk, "UnPooling", geometry.transposed(down), planes, drop)


@pytest.mark.parametrize("make", [lambda: geometry.line(3000), geometry.coinciding], ids=["long", "repeats"])
def test_long_lists_and_repeated_rows_lose_nothing(ztk, make):
    down = make()
    check_max(ztk, "MaxPooling", down, 300)
    check_linear(ztk, "AveragePooling", down, 300)
    check_linear(ztk, "UnPooling", geometry.transposed(down), 300)


@pytest.mark.parametrize("name, dense", [("MaxPooling", F.max_pool3d), ("AveragePooling", F.avg_pool3d)])
def test_pooling_matches_the_dense_operators(ztk, name, dense):
    layer = geometry.strided(3, 150)
    fine, _, window, stride, _ = layer.arguments
    x = ztk.randn(len(layer.inputs), 3).abs()
    y = pool(ztk, name, layer, x)
    expected = dense(geometry.to_dense(x.cpu(), layer.inputs, fine), window.tolist(), stride.tolist())
    assert_close(y, geometry.at_sites(expected, layer.output_sites()))


def test_the_maximum_has_a_floor_of_zero_ignores_nan_and_rewards_all_ties(ztk):
    arguments = longs(2), longs(1), longs(2), longs(2), holding(longs(2), longs((0, 0), (1, 0)))
    x, y, dx = ztk.tensor([[-1, 0, 2, float("nan")], [-2, -1, 2, 1]]), ztk.empty(), ztk.empty()
    ztk.MaxPooling_updateOutput(*arguments, x, y, 0)
    ztk.MaxPooling_updateGradInput(*arguments, x, dx, y, ztk.full(5, 1, 4), 0)
    assert_equal(y, [[0, 0, 2, 1]])
    assert_equal(dx, [[0, 5, 5, 0], [0, 0, 5, 5]])


@pytest.mark.parametrize("average", [False, True])
@pytest.mark.parametrize("count, samples, planes", [(200, (0, 2), 35), (0, (0,), 3), (300, (0, 32767, 33000), 2)])
def test_active_pooling_reduces_each_sample(ztk, average, count, samples, planes):
    size = longs(9, 9)
    sites = random_sites(size, count, samples)
    m, x, y, dx = holding(size, sites), ztk.randn(len(sites), planes), ztk.empty(), ztk.empty()
    ztk.ActivePooling_updateOutput(size, m, x, y, average)
    (leaf,) = leaves(x)
    member = (torch.arange(m.getBatchSize(size))[:, None] == sites[:, -1]).double()
    expected = member @ leaf / (member.sum(1, keepdim=True).clamp(min=1) if average else 1)
    assert_close(y, expected)

    dy = ztk.randn(*y.shape)
    ztk.ActivePooling_updateGradInput(size, m, x, dx, dy, average)
    assert_close(dx, gradients(expected, dy, [leaf])[0])


@pytest.mark.parametrize("extents, count, planes", [((7,), 9, 3), ((60, 70), 4000, 35), ((2, 3, 1, 2, 3, 2), 50, 2)])
def test_sparse_to_dense_places_and_gathers_rows(ztk, extents, count, planes):
    size = longs(*extents)
    sites = random_sites(size, count)
    m, x, y, dx = holding(size, sites), ztk.randn(len(sites), planes), ztk.full(7, 5), ztk.empty()
    ztk.SparseToDense_updateOutput(size, m, x, y, planes)
    assert_equal(y, geometry.to_dense(x.cpu(), sites, size))
    dy = ztk.randn(*y.shape)
    ztk.SparseToDense_updateGradInput(size, m, x, dx, dy)
    assert_equal(dx, geometry.at_sites(dy.cpu(), sites))


def test_sparse_to_dense_takes_the_batch_size_of_its_own_size_or_else_the_largest(ztk):
    m, y = metadata(1), ztk.empty()

    def dense_shape(size):
        ztk.SparseToDense_updateOutput(longs(size), m, ztk.empty(), y, 2)
        assert not y.any()
        return tuple(y.shape)

    assert dense_shape(4) == (0, 2, 4)
    holding(longs(4), longs((0, 1)), m)
    holding(longs(5), longs((0, 2)), m)
    for size in range(6, 40):
        assert dense_shape(size) == (3, 2, size)
        assert dense_shape(4) == (2, 2, 4)


def test_dense_offsets_may_exceed_32_bits(ztk):
    """Reads two places of a gradient of 9 GiB that is mapped, but never backed by memory."""
    if ztk.device != "cpu":
        pytest.skip("needs memory that is mapped lazily")
    size, planes, no_reserve = longs(512, 512, 512), 17, 0x4000
    memory = mmap.mmap(-1, 4 * planes * 512**3, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | no_reserve)
    dy, dx = torch.frombuffer(memory, dtype=torch.float32).view(1, planes, 512, 512, 512), ztk.empty()
    dy[0, 16, 511, 2, 3] = 4
    ztk.SparseToDense_updateGradInput(size, holding(size, longs((511, 2, 3, 0))), ztk.randn(1, planes), dx, dy)
    assert_equal(dx, [[0] * 16 + [4]])


def test_copy_features_follows_the_pairs_both_ways(ztk):
    size = longs(60, 60)
    ours, theirs = random_sites(size, 4000), random_sites(size, 5000)
    pairs = holding(size, ours).copyFeaturesHelper(holding(size, theirs), size)
    a, b = pairs.long().view(-1, 2).T
    for rules in pairs, torch.cat([pairs, pairs.new_tensor([-1])]).to(ztk.device):
        context, Context = ztk.randn(len(theirs), 35), ztk.randn(len(ours), 35)
        expected = Context.cpu().index_put((a,), context.cpu()[b])
        ztk.CopyFeaturesHelper_updateOutput(rules, context, Context)
        assert_equal(Context, expected)

        expected = context.cpu().index_put((b,), -Context.cpu()[a])
        ztk.CopyFeaturesHelper_updateGradInput(rules, context, -Context)
        assert_equal(context, expected)
