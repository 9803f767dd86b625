import pytest
import torch
from support import assert_close, assert_equal, gradients, leaves, longs, metadata

SIZE = longs(4, 4)


def groups_of(points, mode, first_in_mode):
    """For each site in order of appearance, its coordinates and the points that make it up."""
    if mode == 0:
        return [(point, [i]) for i, point in enumerate(points)]
    groups = {}
    for i, point in enumerate(points):
        if point is not None:
            groups.setdefault(point, []).append(i)
    keep = slice(None) if mode > 2 else slice(1) if mode == first_in_mode else slice(-1, None)
    return [(site, rows[keep]) for site, rows in groups.items()]


def check_passes(ztk, prefix, m, groups, mode, x, y):
    """Checks the input layer's result `y` and the three other passes."""
    sites, points = longs(*[(s, i) for s, (_, rows) in enumerate(groups) for i in rows]).view(-1, 2).T
    (leaf,) = leaves(x)
    rows = leaf.flatten(0, -2)
    sums = rows.new_zeros(len(groups), x.size(-1)).index_add(0, sites, rows[points])
    expected = sums / (sites.bincount()[:, None] if mode == 4 else 1)
    assert_close(y, expected)
    if mode:
        assert m.getSpatialLocations(SIZE).tolist() == [list(site) for site, _ in groups]

    def run(name, source, result_first):
        result = ztk.full(7, 5)
        getattr(ztk, prefix + name)(m, *((result, source) if result_first else (source, result)))
        return result

    dy = ztk.randn(*y.shape)
    assert_close(run("InputLayer_updateGradInput", dy, True), gradients(expected, dy, [leaf])[0])
    spread = torch.zeros_like(rows).index_put((points,), dy.cpu().double()[sites])
    assert_equal(run("OutputLayer_updateOutput", dy, False), spread.view(x.shape))
    assert_close(run("OutputLayer_updateGradInput", x, True), sums)


@pytest.mark.parametrize(
    "mode, count, extent, planes",
    [(mode, 70, 4, 35) for mode in range(5)] + [(0, 0, 4, 3), (4, 0, 4, 3), (4, 45000, 300, 2)],
)
def test_point_lists_enter_and_leave(ztk, mode, count, extent, planes):
    coords = torch.cat([torch.randint(-1, extent, (count, 2)), torch.randint(2, (count, 1))], 1)
    m, x, y = metadata(2), ztk.randn(count, planes), ztk.empty()
    ztk.InputLayer_updateOutput(m, SIZE, coords, x, y, 3, mode)
    assert m.getBatchSize(SIZE) == 3
    check_passes(ztk, "", m, groups_of(list(map(tuple, coords.tolist())), mode, first_in_mode=1), mode, x, y)


@pytest.mark.parametrize("mode, length", [(mode, 30) for mode in range(5)] + [(3, 0)])
def test_batch_lists_enter_and_leave(ztk, mode, length):
    coords = torch.randint(-1, 3, (3, length, 2))
    coords[1, :, 0] = -1
    m, x, y = metadata(2), ztk.randn(3, length, 5), ztk.empty()
    ztk.BLInputLayer_updateOutput(m, SIZE, coords, x, y, mode)
    points = [(*p, b) if p[0] >= 0 else None for b, sample in enumerate(coords.tolist()) for p in sample]
    check_passes(ztk, "BL", m, groups_of(points, mode, first_in_mode=2), mode, x, y)


def test_the_host_mean_rounds_each_product_before_adding_it(ztk):
    if ztk.on_gpu:
        pytest.skip("a GPU fuses the product and the sum")
    m, x, y = metadata(2), ztk.randn(3, 100), ztk.empty()
    ztk.InputLayer_updateOutput(m, SIZE, torch.zeros(3, 2, dtype=torch.int64), x, y, 5, 4)
    a, b, c = x * (torch.tensor(1.0) / 3)
    assert_equal(y[0], a + b + c)
    assert m.getBatchSize(SIZE) == 1
