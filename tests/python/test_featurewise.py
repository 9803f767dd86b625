import pytest
import torch
import torch.nn.functional as F
from support import assert_close, assert_equal, gradients, leaves


def normalise(ztk, x, running, weight, bias, train=True, momentum=0.9, leakiness=0.25):
    """The output and the two saved statistics."""
    results = ztk.empty(), ztk.randn(x.size(-1)), ztk.randn(x.size(-1))
    ztk.BatchNormalization_updateOutput(x, *results, *running, weight, bias, 1e-4, momentum, train, leakiness)
    return results


@pytest.mark.parametrize("rows, planes, affine",
                         [(300, 32, True), (70, 24, False), (5, 136, True), (64, 20, True), (130, 19, False)])
def test_batch_normalization_matches_pytorch(ztk, rows, planes, affine):
    x, weight, bias = ztk.randn(rows, planes) * 2 + 1, ztk.randn(planes * affine), ztk.randn(planes * affine)
    running = ztk.randn(planes), ztk.randn(planes).abs()
    inputs, expected_running = leaves(x, weight, bias), [t.cpu().double() for t in running]
    for train in False, True:
        y, *saved = normalise(ztk, x, running, weight, bias, train)
        linear = F.batch_norm(inputs[0], *expected_running, *(inputs[1:] if affine else (None, None)), train, 0.1, 1e-4)
        expected = F.leaky_relu(linear, 0.25)
        assert_close(y, expected)
        assert_close(torch.stack(running), torch.stack(expected_running))

    dy, found = ztk.randn(rows, planes), (ztk.empty(), torch.ones_like(weight), torch.ones_like(bias))
    wanted = gradients(expected, dy, [*inputs, linear])
    ztk.BatchNormalization_backward(x, found[0], y, dy, *saved, *running, weight, bias, *found[1:], 0.25)
    for actual, gradient in zip([*found, dy], wanted):
        assert_close(actual, gradient)


def test_batch_statistics_survive_a_large_mean(ztk):
    x = torch.stack([ztk.randn(200_000) + 100, ztk.full(1000.1, 200_000), ztk.randn(200_000)], 1)
    x[0, 2] = 1e4
    running = ztk.full(0, 3), ztk.full(0, 3)
    y, *_ = normalise(ztk, x, running, ztk.empty(), ztk.full(0.3, 3), momentum=0)
    assert_close(running[0], x.double().mean(0), 1e-3)
    assert_close(running[1], x.double().var(0))
    assert running[1][1] == 0
    assert_equal(y[:, 1], ztk.full(0.3, 200_000))


@pytest.mark.parametrize("shape, mean", [((0, 2), 5), ((1, 2), 4), ((3, 4, 2), 5)])
def test_running_statistics_are_left_alone_without_the_rows_for_them(ztk, shape, mean):
    running = ztk.full(5, 2), ztk.full(7, 2)
    y, *saved = normalise(ztk, ztk.full(3, *shape), running, ztk.empty(), ztk.empty(), momentum=0.5)
    assert y.shape == shape
    assert_equal(torch.stack(running), [[mean, mean], [7, 7]])
    assert torch.stack(saved).isfinite().all()


@pytest.mark.parametrize("rows, planes", [(600, 32), (9, 48), (9, 16), (9, 36), (9, 40), (9, 20), (1100, 19), (0, 4)])
def test_dropout_scales_by_plane_and_by_the_sign_of_the_input(ztk, rows, planes):
    x, noise, dy = ztk.integers(rows, planes), ztk.integers(planes), ztk.integers(rows, planes)
    y, dx = ztk.empty(), ztk.empty()
    ztk.BatchwiseMultiplicativeDropout_updateOutput(x, y, noise, 0.25)
    ztk.BatchwiseMultiplicativeDropout_updateGradInput(x, dx, dy, noise, 0.25)
    (leaf,) = leaves(x)
    expected = F.leaky_relu(leaf, 0.25) * noise.cpu()
    assert_equal(y, expected)
    assert_equal(dx, gradients(expected, dy, [leaf])[0])


@pytest.mark.parametrize("shape", [(7, 50, 60), (), (0,)])
@pytest.mark.parametrize("in_place", [False, True])
def test_leaky_relu_takes_any_shape(ztk, shape, in_place):
    x, dy = ztk.integers(*shape), ztk.integers(*shape)
    x.view(-1)[5::100] = float("nan")
    (leaf,) = leaves(x)
    expected = F.leaky_relu(leaf, -0.5)
    (wanted,) = gradients(expected, dy, [leaf])
    y, dx = (x, dy) if in_place else (ztk.empty(), ztk.empty())
    ztk.LeakyReLU_updateGradInput(x, dx, dy, -0.5)
    ztk.LeakyReLU_updateOutput(x, y, -0.5)
    assert_equal(y, expected)
    assert_equal(dx, wanted)


def test_the_leaky_relu_gradient_reads_a_longer_input_as_a_flat_array(ztk):
    x, dy, dx = ztk.integers(10), ztk.integers(2, 3), ztk.empty()
    ztk.LeakyReLU_updateGradInput(x, dx, dy, 0.5)
    assert_equal(dx, torch.where(x[:6].view(2, 3) > 0, dy, dy * 0.5))


@pytest.mark.parametrize("rows, biases", [(50, 7), (50, 0), (0, 7)])
def test_network_in_network_is_a_linear_layer(ztk, rows, biases):
    x, weight, bias, dy = ztk.integers(rows, 5), ztk.integers(5, 7), ztk.integers(biases), ztk.integers(rows, 7)
    y, dx, d_weight, d_bias = ztk.empty(), ztk.empty(), ztk.full(9, 5, 7), ztk.full(9, biases)
    assert ztk.NetworkInNetwork_updateOutput(x, y, weight, bias) == rows * 35
    ztk.NetworkInNetwork_updateGradInput(dx, dy, weight)
    ztk.NetworkInNetwork_accGradParameters(x, dy, d_weight, d_bias)
    inputs = leaves(x, weight, bias)
    expected = F.linear(inputs[0], inputs[1].T, inputs[2] if biases else None)
    assert_equal(y, expected)
    for actual, wanted in zip([dx, d_weight, d_bias], gradients(expected, dy, inputs)):
        assert_equal(actual, wanted if rows else wanted + 9)


@pytest.mark.parametrize(
    "rows, ip, op, additive",
    [(200, 64, 128, False), (100, 96, 32, True), (100, 48, 64, False), (100, 24, 40, True), (9001, 8, 16, False),
     (0, 8, 8, True), (67, 3, 35, True), (5, 8, 0, False)],
)  # fmt: skip
def test_affine_relu_has_the_true_gradients_and_adds_to_those_of_its_parameters(ztk, rows, ip, op, additive):
    x, parameters = ztk.integers(rows, ip), [ztk.integers(ip), ztk.integers(ip), ztk.integers(ip, op)]
    y, dy = ztk.full(7, 5), ztk.integers(rows, op)
    found = [ztk.full(9, *t.shape) for t in (x, *parameters)]
    interleaved = [t for pair in zip(parameters, found[1:]) for t in pair]
    passes = (
        lambda: ztk.AffineReluTrivialConvolution_updateOutput(x, y, *parameters),
        lambda: ztk.AffineReluTrivialConvolution_backward(x, found[0], dy, *interleaved, additive),
    )
    if ztk.on_gpu and ip % 8:
        for run in passes:
            with pytest.raises(RuntimeError, match=r"convWeight .* multiples of 8 .* \[3, 35\]"):
                run()
        return

    assert [run() for run in passes] == [rows * ip * op, None]
    inputs = leaves(x, *parameters)
    expected = (inputs[0] * inputs[1] + inputs[2]).relu() @ inputs[3]
    assert_equal(y, expected)
    for actual, wanted, kept in zip(found, gradients(expected, dy, inputs), [9 * additive, 9, 9, 9]):
        assert_equal(actual, wanted + kept)
