"""How every operator treats unusual tensors, and what it refuses."""

import os
import re

import pytest
import torch
import ZTK
from calls import COARSE, FINE, FUNCTIONS, SITES, SPREAD, TWO, run, snapshot, valid_call, written
from support import Backend, assert_close, holding, longs

PHYSICAL_MEMORY = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


def tensors_of(call):
    return {name: value for name, value in call.items() if isinstance(value, torch.Tensor)}


def expect_same_results(ztk, function, call, reference=None):
    reference = reference or valid_call(ztk, function)
    assert run(function, call) == run(function, reference)
    for name in written(function, call):
        assert_close(call[name], reference[name])


def strided(tensor):
    """The same values with the dimensions stored in reverse, gaps between them and an offset."""
    order = list(reversed(range(tensor.dim())))
    return torch.stack([tensor.permute(order)] * 2, -1)[..., 1].permute(order)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_any_strides_give_the_same_results(ztk, function):
    call = valid_call(ztk, function)
    expect_same_results(ztk, function, {**call, **{name: strided(t) for name, t in tensors_of(call).items()}})


@pytest.mark.parametrize("function", [name for name in FUNCTIONS if not name.endswith("Output") and "Copy" not in name])
def test_the_expanded_gradient_of_a_sum_is_served_and_left_alone(ztk, function):
    call, reference, one = valid_call(ztk, function), valid_call(ztk, function), ztk.full(1)
    call["d_output_features"] = one.expand_as(reference["d_output_features"].fill_(1))
    expect_same_results(ztk, function, call, reference)
    assert one == 1


@pytest.mark.parametrize("function", FUNCTIONS)
def test_sources_may_require_grad_and_nothing_is_recorded(ztk, function):
    call = valid_call(ztk, function)
    for name, tensor in tensors_of(call).items():
        tensor.requires_grad_(tensor.is_floating_point() and name not in written(function, call))
    expect_same_results(ztk, function, call)
    assert not any(call[name].requires_grad for name in written(function, call))
    assert not any(tensor.grad_fn for tensor in tensors_of(call).values())


@pytest.mark.parametrize(
    "function", [name for name in FUNCTIONS if name.endswith("Output") and not re.search("Copy|InputLayer", name)]
)
def test_the_output_may_be_the_input(ztk, function):
    call = valid_call(ztk, function)
    expect_same_results(ztk, function, {**call, "output_features": call["input_features"]})


def test_long_lists_are_served_in_inference_mode(ztk):
    size = longs(5000)
    m = holding(size, torch.stack([torch.arange(5000), torch.zeros(5000, dtype=torch.int64)], 1))
    weight = ztk.randn(1, 1, 8, 8).requires_grad_()
    with torch.inference_mode():
        x, y = ztk.randn(5000, 8), ztk.empty()
        ztk.SubmanifoldConvolution_updateOutput(size, longs(1), m, x, y, weight, ztk.empty())
        assert_close(y, x @ weight[0, 0])


def short(tensor):
    return tensor[:-1]


def narrow(tensor):
    return tensor[..., :-1]


def expanded(tensor):
    return tensor[:1].expand_as(tensor)


def shrunken(tensor):
    tensor = tensor.clone()
    tensor.storage().resize_(1)
    return tensor


def fixed_storage(_):
    return torch.frombuffer(bytearray(4), dtype=torch.float32)


def new_metadata(_):
    return ZTK.Metadata_2()


def after(function, **changes):
    """The Metadata once it has served another call."""

    def prepare(m):
        call = {**valid_call(Backend("cpu"), function), **changes}
        run(function, {**call, "mOut" if "mOut" in call else "m": m})
        return m

    return prepare


def at(index, value):
    return lambda tensor: tensor.index_put(tuple(map(torch.tensor, index)), torch.tensor(value, dtype=tensor.dtype))


# (function, argument, its new value or a function of the old one or the name of another argument, message)
REFUSALS = [
    ("SubmanifoldConvolution_updateOutput", "input_features", short,
     r"input_features must have at least 6 rows, got shape \[5, 8\]"),
    ("SubmanifoldConvolution_updateOutput", "input_features", narrow,
     r"input_features must have shape \[rows, 8\], got \[6, 7\]"),
    ("SubmanifoldConvolution_updateOutput", "input_features", torch.Tensor.double,
     "input_features must hold float32, got float64"),
    ("SubmanifoldConvolution_updateOutput", "input_features", lambda t: t.to("meta"),
     "input_features must be on the host or a CUDA device, got meta"),
    ("SubmanifoldConvolution_updateOutput", "input_features", torch.Tensor.to_sparse,
     "input_features must be a dense tensor"),
    ("SubmanifoldConvolution_updateOutput", "weight", lambda t: t.to("meta"), "weight must be on device .*, got meta"),
    ("SubmanifoldConvolution_updateOutput", "weight", short,
     r"weight must have shape \[4, groups, input planes, output planes\], got \[3, 1, 8, 16\]"),
    ("SubmanifoldConvolution_updateOutput", "bias", short, "bias must hold 16 values or none"),
    ("SubmanifoldConvolution_updateOutput", "output_features", expanded, "output_features must have memory of its own"),
    ("SubmanifoldConvolution_updateOutput", "output_features", lambda t: t[:0].clone().requires_grad_(),
     "output_features must be resizable"),
    ("SubmanifoldConvolution_updateOutput", "output_features", fixed_storage,
     "output_features must be (able to grow|on device)"),
    ("SubmanifoldConvolution_updateOutput", "filterSize", longs(65536, 65536), "filterSize must have a volume between"),
    ("SubmanifoldConvolution_updateOutput", "filterSize", longs(40000, 40000), r"weight must have shape \[1600000000,"),
    ("SubmanifoldConvolution_updateOutput", "inputSize", short, "inputSize must hold at least 2 values"),
    ("SubmanifoldConvolution_backward", "d_output_features", short, "d_output_features must have at least 6 rows"),
    ("SubmanifoldConvolution_backward", "d_weight", narrow, r"d_weight must have shape \[4, 1, 8, 16\]"),
    ("SubmanifoldConvolution_backward", "d_weight", expanded, "d_weight must have memory of its own"),
    ("SubmanifoldConvolution_backward", "d_bias", short, "d_bias must hold 16 values or none"),
    ("SubmanifoldConvolution_backward", "d_input_features", "d_weight", "d_input_features must not overlap d_weight"),
    ("PermutohedralSubmanifoldConvolution_backward", "weight", short, r"weight must have shape \[7,"),
    ("Convolution_updateOutput", "filterStride", longs(2, 0), "filterStride must be at least 1, got 0"),
    ("Convolution_updateOutput", "outputSize", FINE, "outputSize must differ from inputSize"),
    ("Convolution_updateOutput", "m", after("MaxPooling_updateOutput", outputSize=longs(3, 3)),
     "output_features must have the 4 rows that the cached rulebook names, got 0"),
    ("RandomizedStrideConvolution_updateOutput", "outputSize", FINE, "outputSize must differ from inputSize"),
    ("RandomizedStrideConvolution_updateOutput", "outputSize", longs(2, 3), "randomized stride needs .* outputSize 3"),
    ("Deconvolution_updateOutput", "input_features", short, "input_features must have at least 4 rows"),
    ("Deconvolution_backward", "outputSize", torch.Tensor.int, "outputSize must hold int64, got int32"),
    ("FullConvolution_updateOutput", "mOut", "mIn", "mOut must be another object than mIn"),
    ("FullConvolution_updateOutput", "mOut", after("FullConvolution_updateOutput", outputSize=longs(9, 9)),
     "output_features must have the 24 rows"),
    ("FullConvolution_updateOutput", "mOut",
     after("FullConvolution_updateOutput", filterSize=longs(1, 1), weight=torch.zeros(1, 1, 8, 16)),
     "mOut must be new, cleared or made by this layer"),
    ("FullConvolution_updateOutput", "filterStride", longs(2**30, 2), "must keep the output sites within 32 bits"),
    ("MaxPooling_updateOutput", "nFeaturesToDrop", 9,
     "nFeaturesToDrop must lie between 0 and the 8 planes of input_features, got 9"),
    ("MaxPooling_updateOutput", "poolStride", longs(-1, 2), "poolStride must be at least 1"),
    ("MaxPooling_updateGradInput", "output_features", short, "output_features must have at least 4 rows"),
    ("AveragePooling_updateGradInput", "nFeaturesToDrop", -1, "nFeaturesToDrop must lie between"),
    ("AveragePooling_updateGradInput", "d_output_features", narrow, r"d_output_features must have shape \[rows, 7\]"),
    ("UnPooling_updateGradInput", "d_input_features", short, "d_input_features must have at least 4 rows"),
    ("ActivePooling_updateOutput", "input_features", short, "input_features must have at least 6 rows"),
    ("ActivePooling_updateGradInput", "d_output_features", short, "d_output_features must have at least 2 rows"),
    ("SparseToDense_updateOutput", "nPlanes", 7, "nPlanes must be the 8 planes of input_features, got 7"),
    ("SparseToDense_updateOutput", "inputSize", longs(65536, 32768), "inputSize must have a volume between"),
    ("SparseToDense_updateOutput", "m", lambda _: holding(FINE, longs((0, 4, 0))),
     r"inputSize must enclose every site.*\[0, 4\]"),
    ("SparseToDense_updateGradInput", "d_output_features", short, r"d_output_features must have shape \[2, 8, 4, 4\]"),
    ("InputLayer_updateOutput", "mode", 5, "mode must lie between 0 and 4, got 5"),
    ("InputLayer_updateOutput", "mode", 2**32, "mode must lie between 0 and 4"),
    ("InputLayer_updateOutput", "batchSize", -1, "batchSize must not be negative"),
    ("InputLayer_updateOutput", "batchSize", 2**31 - 1,
     "batchSize must ask for no more samples than memory holds, got 2147483647"),
    ("InputLayer_updateOutput", "input_coords", lambda t: t[:, :1],
     r"input_coords must have shape \[points, 2\] or \[points, 3\], got \[6, 1\]"),
    ("InputLayer_updateOutput", "input_coords", at((5, 2), -1), "input_coords must hold sample indices from 0"),
    ("InputLayer_updateOutput", "input_coords", at((5, [0, 1]), -(2**31)),
     "input_coords must not hold the reserved point"),
    ("InputLayer_updateOutput", "input_features", short, "input_features must have at least 6 rows"),
    ("InputLayer_updateOutput", "output_features", fixed_storage, "output_features must be (able to grow|on device)"),
    ("InputLayer_updateOutput", "m", lambda _: holding(FINE, SITES), "m must be new or cleared, got one with 6 sites"),
    ("InputLayer_updateOutput", "m", after("InputLayer_updateOutput", spatialSize=SPREAD), "m must be new or cleared"),
    ("InputLayer_updateGradInput", "m", new_metadata, "call InputLayer_updateOutput on m before"),
    ("OutputLayer_updateOutput", "input_features", short, "input_features must have at least 6 rows"),
    ("OutputLayer_updateGradInput", "d_output_features", short, "d_output_features must have at least 6 rows"),
    ("BLInputLayer_updateOutput", "input_coords", narrow, r"input_coords must have shape \[samples, length, 2\]"),
    ("BLInputLayer_updateOutput", "input_features", lambda t: t[:, :2],
     r"input_features must have shape \[samples, 3, planes\]"),
    ("BLOutputLayer_updateOutput", "m", new_metadata, "call BLInputLayer_updateOutput on m before"),
    ("CopyFeaturesHelper_updateOutput", "rules", at((3,), 6), "rules must name rows below the 6 of context, got 6"),
    ("CopyFeaturesHelper_updateOutput", "rules", at((2,), 0), "rules must name each row of Context at most once"),
    ("CopyFeaturesHelper_updateGradInput", "rules", at((3,), -1),
     "rules must name rows below the 6 of dcontext, got -1"),
    ("CopyFeaturesHelper_updateGradInput", "rules", torch.Tensor.long, "rules must hold int32"),
    ("BatchNormalization_updateOutput", "saveInvStd", short, "saveInvStd must hold 8 values"),
    ("BatchNormalization_updateOutput", "weight", short, "weight must hold 8 values or none"),
    ("BatchNormalization_updateOutput", "saveMean", "runningMean", "saveMean must not overlap runningMean"),
    ("BatchNormalization_backward", "d_output_features", short, "d_output_features must have at least 6 rows"),
    ("BatchNormalization_backward", "d_bias", short, "d_bias must hold 8 values or none"),
    ("BatchwiseMultiplicativeDropout_updateOutput", "noise", short, "noise must hold 8 values"),
    ("BatchwiseMultiplicativeDropout_updateGradInput", "d_output_features", short,
     r"d_output_features must have shape \[6, 8\]"),
    ("LeakyReLU_updateGradInput", "input_features", short,
     "input_features must hold at least the 48 elements of d_output_features, got 40"),
    ("NetworkInNetwork_updateOutput", "input_features", narrow, r"input_features must have shape \[rows, 8\]"),
    ("NetworkInNetwork_accGradParameters", "d_weight", short, r"d_weight must have shape \[8, 16\]"),
    ("AffineReluTrivialConvolution_updateOutput", "affineBias", short, "affineBias must hold 8 values"),
    ("AffineReluTrivialConvolution_backward", "d_convWeight", narrow, r"d_convWeight must have shape \[8, 16\]"),
]  # fmt: skip


@pytest.mark.parametrize("function, name, change, message", REFUSALS, ids=[f"{row[0]}-{row[1]}" for row in REFUSALS])
def test_a_refusal_names_the_argument_and_changes_nothing(ztk, function, name, change, message):
    call = valid_call(ztk, function)
    value = change(call[name]) if callable(change) else call[change] if isinstance(change, str) else change
    spoiled = {**call, name: value}
    before = snapshot(spoiled)
    with pytest.raises(RuntimeError, match=message):
        run(function, spoiled)

    for key, state in snapshot(spoiled).items():
        new_output_sites = key == ("m", 2) and not before[key]
        assert state == before[key] or new_output_sites
    if not name.startswith("m") or name == "mode":
        expect_same_results(ztk, function, call)


@pytest.mark.skipif(PHYSICAL_MEMORY > 2**35, reason="needs less memory than the 48 GiB that the lists take")
def test_a_window_whose_lists_memory_cannot_hold_fails_and_changes_nothing(ztk):
    size, x, y = longs(46340, 46340), ztk.randn(6, 8), ztk.empty()
    m = holding(size, SITES)
    with pytest.raises(MemoryError, match="out of memory while building the rules and output sites of a strided"):
        ztk.MaxPooling_updateOutput(size, longs(1, 1), size, size, m, x, y, 0)
    assert m.getSpatialLocations(size).tolist() == SITES.tolist()
    ztk.MaxPooling_updateOutput(size, longs(1, 1), TWO, TWO, m, x, y, 0)
    assert len(y) == 2


def test_a_tensor_whose_storage_has_shrunk_is_refused(ztk):
    with pytest.raises(RuntimeError, match="input_features must have memory for its shape"):
        ztk.LeakyReLU_updateOutput(shrunken(ztk.randn(9)), ztk.empty(), 0)


def test_a_refused_layer_keeps_the_sites_that_it_would_have_replaced(ztk):
    up, out = valid_call(ztk, "Deconvolution_updateOutput"), valid_call(ztk, "FullConvolution_backward")
    run("Deconvolution_updateOutput", up)
    holding(COARSE, longs((1, 1, 0)), out["mOut"])
    for function, spoiled in (
        ("Deconvolution_updateOutput", {**up, "filterStride": longs(1, 1), "input_features": ztk.randn(1, 8)}),
        ("FullConvolution_backward", {**out, "d_output_features": ztk.randn(1, 16)}),
    ):
        before = snapshot(spoiled)
        with pytest.raises(RuntimeError, match="must have at least"):
            run(function, spoiled)
        assert snapshot(spoiled) == before


def test_rules_that_outlive_their_sites_serve_only_tensors_that_hold_their_rows(ztk):
    down, reference = valid_call(ztk, "Convolution_backward"), valid_call(ztk, "Convolution_backward")
    m, x, y = down["m"], down["input_features"], ztk.empty()
    ztk.MaxPooling_updateOutput(FINE, COARSE, TWO, TWO, m, x, y, 0)
    ztk.ActivePooling_updateOutput(COARSE, m, y, ztk.empty(), False)
    ztk.MaxPooling_updateOutput(FINE, COARSE, longs(1, 1), TWO, m, x, y, 0)
    assert len(y) == 1

    expect_same_results(ztk, "Convolution_backward", down, reference)
    with pytest.raises(RuntimeError, match="input_features must have the 4 rows that the cached rulebook names, got 1"):
        ztk.ActivePooling_updateOutput(COARSE, m, y, ztk.empty(), False)
