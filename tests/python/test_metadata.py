import pytest
import torch
import ZTK
from support import assert_equal, holding, longs, metadata, random_sites

SIZE, OTHER = longs(10, 10), longs(5, 5)
SITES = longs((1, 2, 0), (3, 4, 1), (5, 6, 0))


def sites_of(m, size=SIZE):
    return m.getSpatialLocations(size).tolist()


def opened(m=None):
    m = m or metadata(2)
    m.setInputSpatialSize(SIZE)
    m.batchAddSample()
    return m


def floats(*rows):
    return torch.tensor(rows, dtype=torch.float32)


@pytest.mark.parametrize("dimension", range(1, 7))
def test_sites_come_back_in_the_order_of_their_rows_until_cleared(dimension):
    size = torch.full((dimension,), 50)
    sites, m, features = random_sites(size, 300), metadata(dimension), torch.empty(0)
    vecs = torch.randn(3, len(sites)).T
    m.setInputSpatialSize(size)
    m.setInputSpatialLocations(features, sites.T.contiguous().T, vecs, False)
    assert_equal(m.getSpatialLocations(size), sites)
    assert_equal(features, vecs)
    assert m.getBatchSize(size) == 3

    m.clear()
    assert m.getBatchSize(size) == 0
    assert m.getSpatialLocations(size).shape == (0, dimension + 1)


@pytest.mark.parametrize("overwrite", [False, True])
def test_a_repeated_site_keeps_its_row(overwrite):
    m, features = opened(), torch.empty(0)
    m.setInputSpatialLocation(features, longs(2**32 + 1, -2), floats(1), overwrite)
    m.setInputSpatialLocations(features, longs((7, 7), (1, -2), (7, 7)), floats([2], [3], [4]), overwrite)
    opened(m).setInputSpatialLocation(features, longs(7, 7), floats(5), overwrite)
    m.setInputSpatialLocations(features, longs((0, 0, 0, 0)), floats([6]), overwrite)
    assert sites_of(m) == [[1, -2, 0], [7, 7, 0], [7, 7, 1]]
    assert features.flatten().tolist() == ([3, 4, 5] if overwrite else [1, 2, 5])


def test_features_are_copied_a_logarithmic_number_of_times():
    m, features, capacities = opened(), torch.empty(0), set()
    for i in range(1000):
        m.setInputSpatialLocation(features, longs(i, 0), floats(i, -i), False)
        capacities.add(len(features.storage()))
    assert features.tolist() == [[i, -i] for i in range(1000)]
    assert len(capacities) <= 11


def test_vectors_may_be_rows_of_the_growing_features():
    m, features = holding(SIZE, SITES), torch.randn(3, 500)
    expected = torch.cat([features, features])
    m.setInputSpatialLocations(features, SITES + longs(9, 9, 0), features, False)
    assert_equal(features, expected)


def test_dense_to_sparse_replaces_everything_and_counts_every_row():
    m = holding(OTHER, SITES)
    dense = torch.rand(4, 10, 10) < 0.3
    dense[1] = False
    m.createMetadataForDenseToSparse(SIZE, dense.nonzero(), 4)
    assert_equal(m.getSpatialLocations(SIZE), dense.nonzero().roll(-1, 1))
    assert sites_of(m, OTHER) == []

    m.createMetadataForDenseToSparse(SIZE, longs((0, 1, 1), (0, 1, 1), (1, 2, 2), (0, 3, 3), (2, 4, 4)), 2)
    assert sites_of(m) == [[0, 0, 0], [1, 1, 0], [2, 2, 1], [3, 3, 1], [0, 0, 0]]
    m.createMetadataForDenseToSparse(SIZE, longs((7, 1, 2)), 1)
    assert sites_of(m) == [[1, 2, 0]]


@pytest.mark.parametrize("offset", [(-1, 7), (2**32 - 1, 7)])
def test_thresholding_keeps_positions_above_it_and_inside_the_size(offset):
    m, features = holding(SIZE, SITES), torch.randn(3, 2)
    dense = torch.randint(-2, 3, (2, 5, 6)).float().permute(2, 1, 0)
    dense[2, 0] = float("nan")
    kept = [(x, y) for x in range(1, 6) for y in range(3) if (dense[x, y].abs() > 1).any()]
    expected = torch.cat([features, torch.stack([dense[position] for position in kept])])
    m.addSampleFromThresholdedTensor(features, dense, longs(*offset), SIZE, 1)
    assert sites_of(m)[3:] == [[x - 1, y + 7, 2] for x, y in kept]
    assert_equal(features, expected)


def test_sparsify_renumbers_the_kept_sites():
    sites, out = random_sites(SIZE, 100), holding(OTHER, SITES)
    keep = (torch.rand(len(sites), 2) < 0.5).byte()
    holding(SIZE, sites).sparsifyMetadata(out, SIZE, keep[:, 0], keep.cumsum(0)[:, 0])
    assert_equal(out.getSpatialLocations(SIZE), sites[keep[:, 0].bool()])
    assert sites_of(out, OTHER) == []

    holding(SIZE, sites).sparsifyMetadata(out, SIZE, keep, longs(5))
    assert (sites_of(out), out.getBatchSize(SIZE)) == ([], 3)
    metadata(2).sparsifyMetadata(out, SIZE, keep[:0, 0], longs())
    assert (sites_of(out), out.getBatchSize(SIZE)) == ([], 0)


def test_appended_samples_follow_and_can_take_more_sites():
    m = holding(SIZE, SITES)
    m.appendMetadata(holding(SIZE, longs((8, 8, 0))), SIZE)
    m.appendMetadata(m, SIZE)
    first = SITES.tolist() + [[8, 8, 2]]
    assert sites_of(m) == first + [[x, y, sample + 3] for x, y, sample in first]

    features = torch.zeros(8, 1)
    m.setInputSpatialLocations(features, longs((9, 9, 5), (8, 8, 5)), floats([1], [2]), True)
    assert sites_of(m)[7:] == [[8, 8, 5], [9, 9, 5]]
    assert features[7:].tolist() == [[2], [1]]


@pytest.mark.parametrize("our_samples, their_samples", [((0, 1), (0, 1, 2)), ((0, 1, 2), (0,))])
def test_comparisons_match_sites_sample_by_sample(our_samples, their_samples):
    a, b = holding(SIZE, random_sites(SIZE, 150, our_samples)), metadata(2)
    for sample in their_samples:
        b.appendMetadata(holding(SIZE, random_sites(SIZE, 50, (0,))), SIZE)
    ours, theirs = sites_of(a), sites_of(b)
    partner = [ours.index(site) if site in ours else -1 for site in theirs]

    flags, rows = a.sparsifyCompare(b, SIZE)
    assert (flags.tolist(), rows.tolist()) == ([site in theirs for site in ours], partner)
    common, their_common, only_ours, only_theirs = a.compareSparseHelper(b, SIZE)
    assert sorted(zip(their_common.tolist(), common.tolist())) == [pair for pair in enumerate(partner) if pair[1] >= 0]
    assert sorted(only_ours.tolist()) == [i for i, site in enumerate(ours) if site not in theirs]
    unmatched = [i for i, row in enumerate(partner) if row < 0 and theirs[i][2] in our_samples]
    assert sorted(only_theirs.tolist()) == unmatched
    pairs = a.copyFeaturesHelper(b, SIZE)
    assert_equal(pairs, torch.stack([common, their_common], 1).flatten())
    assert (flags.dtype, rows.dtype, common.dtype, pairs.dtype) == (torch.uint8, torch.int64, torch.int64, torch.int32)


def test_a_sample_column_grows_the_samples_when_each_index_first_comes_up():
    # Moving the list of samples copies the maps already filled, and a copy can walk its sites in another order,
    # which comparisons report. Adding the samples one by one grows the list at the same moments.
    size = longs(64)
    listed = holding(size, longs((0, 0), (32, 0), (5, 1)))
    assert listed.compareSparseHelper(listed, size)[0].tolist() == [0, 1, 2]

    sites = random_sites(longs(40, 40), 600, (0, 1, 2, 3, 4))
    sites = sites[sites[:, 2].argsort(stable=True)]
    listed, one_by_one = holding(SIZE * 4, sites), metadata(2)
    one_by_one.setInputSpatialSize(SIZE * 4)
    for sample in range(5):
        one_by_one.batchAddSample()
        own = sites[sites[:, 2] == sample, :2]
        one_by_one.setInputSpatialLocations(torch.empty(0), own, torch.empty(len(own), 0), False)
    assert_equal(listed.compareSparseHelper(listed, SIZE * 4)[0], one_by_one.compareSparseHelper(one_by_one, SIZE * 4)[0])


def test_pregeneration_creates_the_sites_of_every_level():
    m = holding(longs(7, 7), longs((2, 0, 0), (-1, 0, 0)))
    m.generateRuleBooks3s2()
    assert (sorted(sites_of(m, longs(3, 3))), sites_of(m, longs(1, 1))) == ([[0, 0, 0], [1, 0, 0]], [[0, 0, 0]])
    m = holding(longs(12, 12), longs((11, 5, 0)))
    m.generateRuleBooks2s2()
    assert [sites_of(m, longs(n, n)) for n in (6, 3, 1)] == [[[5, 2, 0]], [[2, 1, 0]], []]


def add_one(m, features=None):
    m.setInputSpatialLocation(torch.empty(0) if features is None else features, longs(9, 9), floats(1, 1), False)


@pytest.mark.parametrize(
    "call",
    [
        ZTK.Metadata_2.batchAddSample,
        ZTK.Metadata_2.generateRuleBooks2s2,
        ZTK.Metadata_2.generateRuleBooks3s2,
        add_one,
        lambda m: m.setInputSpatialLocations(torch.empty(0), SITES, torch.ones(3, 1), False),
        lambda m: m.addSampleFromThresholdedTensor(torch.empty(0), torch.ones(1, 1, 1), longs(0, 0), SIZE, 0),
    ],
)
def test_a_new_or_cleared_object_has_no_input_size(call):
    cleared = opened()
    cleared.clear()
    for m in metadata(2), cleared:
        with pytest.raises(RuntimeError, match="call setInputSpatialSize before"):
            call(m)


@pytest.mark.parametrize(
    "step",
    [
        lambda m: holding(SIZE, SITES, m),
        lambda m: m.appendMetadata(opened(), SIZE),
        lambda m: m.addSampleFromThresholdedTensor(torch.empty(0), torch.ones(1, 1, 1), longs(0, 0), SIZE, 2),
        lambda m: m.createMetadataForDenseToSparse(SIZE, longs((0, 1, 1)), 1),
        lambda m: m.setInputSpatialSize(OTHER),
        lambda m: ZTK.MaxPooling_updateOutput(2 * SIZE, SIZE, SIZE // 5, SIZE // 5, m, torch.empty(0, 1),
                                              torch.empty(0), 0),
    ],
)
def test_the_current_sample_ends_when_its_list_changes(step):
    m = opened()
    step(m)
    with pytest.raises(RuntimeError, match="call batchAddSample before setInputSpatialLocation"):
        add_one(m)
    add_one(opened(m))
    assert sites_of(m)[-1] == [9, 9, m.getBatchSize(SIZE) - 1]


RESERVED, ONES, KEEP, NEW = -(2**31), torch.ones(2, 2), torch.ones(3, dtype=torch.uint8), longs((9, 9, 4), (8, 8, 0))
SELF, FEATURES, OUT = object(), object(), object()

REFUSALS = [
    ("setInputSpatialSize", [longs(10)], r"spatialSize must hold at least 2 values, got shape \[1\]"),
    ("getBatchSize", [SIZE.float()], "spatialSize must hold int64, got float32"),
    ("getSpatialLocations", [SIZE.to("meta")], "spatialSize must be on device cpu, got meta"),
    ("setInputSpatialLocation", [FEATURES, longs(RESERVED, RESERVED), ONES[0], False],
     "location must not hold the reserved point"),
    ("setInputSpatialLocation", [FEATURES, longs(9, 9), ONES, False], r"vec must have shape \[planes\]"),
    ("setInputSpatialLocation", [FEATURES, longs(9, 9), torch.ones(3), False],
     r"features must have shape \[rows, 3\], got \[3, 2\]"),
    ("setInputSpatialLocations", [FEATURES, longs((9, 9, 4), (8, 8, -1)), ONES, False],
     "locations must hold sample indices from 0"),
    ("setInputSpatialLocations", [FEATURES, longs((9, 9, 0), (8, 8, 2**31 - 1)), ONES, False],
     "sample indices from 0 to 2147483646"),
    ("setInputSpatialLocations", [FEATURES, longs((9, 9, 0), (8, 8, 2**31 - 2)), ONES, False],
     "locations must ask for no more samples than memory holds, got 2147483647"),
    ("setInputSpatialLocations", [FEATURES, NEW, ONES[:1], False], "vecs must have at least 2 rows"),
    ("setInputSpatialLocations", [FEATURES, NEW[0], ONES, False], "locations must have shape"),
    ("setInputSpatialLocations", [ONES, NEW, ONES, False], "features must have at least 3 rows"),
    ("setInputSpatialLocations", [torch.empty(0), SITES[:2], ONES, True], "features must have at least 3 rows"),
    ("setInputSpatialLocations", [torch.ones(2, 3).T, NEW, ONES, False], "features must be contiguous"),
    ("setInputSpatialLocations", [torch.ones(3, 2, requires_grad=True), NEW, ONES, False],
     "features must be resizable"),
    ("setInputSpatialLocations", [torch.frombuffer(bytearray(24), dtype=torch.float32).view(3, 2), NEW, ONES, False],
     "features must be able to grow"),
    ("createMetadataForDenseToSparse", [SIZE, NEW, -1], "batchSize must lie between 0"),
    ("createMetadataForDenseToSparse", [SIZE, NEW, 2**31 - 1], "batchSize must ask for no more samples than"),
    ("createMetadataForDenseToSparse", [SIZE, NEW, 8], "nz_ must hold no sample index above batchSize 8, got 9"),
    ("createMetadataForDenseToSparse", [SIZE, NEW[:, :2], 1], r"nz_ must have shape \[rows, 3\]"),
    ("createMetadataForDenseToSparse", [SIZE, longs((0, 1, 1), (1, RESERVED, RESERVED)), 2],
     "nz_ must not hold the reserved point"),
    ("addSampleFromThresholdedTensor", [FEATURES, ONES, longs(0, 0), SIZE, 0], "tensor_ must have shape"),
    ("addSampleFromThresholdedTensor", [FEATURES, ONES[None].double(), longs(0, 0), SIZE, 0],
     "tensor_ must hold float32"),
    ("addSampleFromThresholdedTensor", [FEATURES, ONES[..., None], longs(0, 0), SIZE, 0],
     r"features_ must have shape \[rows, 1\]"),
    ("sparsifyMetadata", [SELF, SIZE, KEEP, longs(1, 2, 3)], "mOut must be another object"),
    ("sparsifyMetadata", [OUT, SIZE, KEEP[:2], longs(1, 2, 3)], "filter must hold at least 3 values"),
    ("sparsifyMetadata", [OUT, SIZE, KEEP.bool(), longs(1, 2, 3)], "filter must hold uint8"),
    ("sparsifyMetadata", [OUT, SIZE, KEEP, longs(1, 2)], "cuSum must hold at least 3 values"),
    ("sparsifyMetadata", [OUT, SIZE, KEEP, longs(0, 1, 2)],
     "cuSum must lie between 1 and its last entry 2 .* got 0 at row 0"),
    ("sparsifyMetadata", [OUT, SIZE, KEEP, longs(1, 1, 2)], "cuSum must differ at all kept rows"),
]  # fmt: skip


@pytest.mark.parametrize("method, arguments, message", REFUSALS, ids=[row[0] for row in REFUSALS])
def test_a_refusal_names_the_argument_and_changes_nothing(method, arguments, message):
    m, out, features = opened(holding(SIZE, SITES)), holding(SIZE, NEW), torch.zeros(3, 2)
    stand_ins = {id(SELF): m, id(FEATURES): features, id(OUT): out}
    with pytest.raises(RuntimeError, match=message):
        getattr(m, method)(*[stand_ins.get(id(argument), argument) for argument in arguments])
    assert (sites_of(m), m.getBatchSize(SIZE), sites_of(out)) == (SITES.tolist(), 3, NEW.tolist())
    add_one(m, features)
    assert features.tolist() == [[0, 0]] * 3 + [[1, 1]]
