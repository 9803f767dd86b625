"""The launch contracts of the GPU code. What the kernels compute is covered by the operator tests."""

import ctypes
import re
import subprocess
from pathlib import Path

import geometry
import pytest
import torch
import ZTK
from calls import FUNCTIONS, describe, run, valid_call, written
from support import EMULATOR, LIBRARY, assert_equal, holding, kernel_name, longs, metadata

emulated = pytest.mark.skipif(not EMULATOR, reason="needs the emulated module")
AFFINE = "dAffineReluTrivialConvolution"


def expected_kernels():
    """The bytes of static shared memory and the threads of a block, for every kernel instance."""
    table = {}
    for element, size, tiles in ("float", 4, (64, 32, 16, 8)), ("double", 8, (32, 16, 8)):
        for k in tiles:
            passes = {"forward": 2, "backward_dW_": 3} if element == "float" and k < 64 else {"forward": 2}
            for family, vectors in ("dConvolution_KMxKN", 0), ("dDeconvolution_KMxKN", 0), (AFFINE, 2):
                for step, count in passes.items():
                    for part in "AB":
                        name = f"{family}_{step}{part}<{element}, {k}, {k // 4}>"
                        table[name] = size * k * (count * k + vectors), 4 * k
    for family in "dConvolution", "dDeconvolution":
        table[f"{family}_KMxKN_forward2<float, 16, 4>"] = 2176, 64
        table[f"{family}_KMxKN_backward_dW2<float, 16, 4>"] = 3200, 64
    for p in 16, 12, 8, 4, 1:
        for step, rows in ("f_train", 64), ("f_test", 1), ("b", 64):
            table[f"BatchNormalization_{step}<float, {p}, 64>"] = 8 * p * rows, 64 * p
    for step in "fp", "bp":
        for family in "MaxPooling", "AveragePooling", "UnPooling", "SparseToDense", "CopyFeaturesHelper":
            table[f"{family}_{step}<float, 32, 32>"] = 256, 1024
        for p, rows in (32, 32), (24, 32), (16, 64), (12, 64), (8, 64), (4, 64), (1, 64):
            table[f"BatchwiseMultiplicativeDropout_{step}<float, {p}, {rows}>"] = 4 * p, p * rows
        for name in f"Convolution_{step}_bias_", f"InputLayer_{step}_", f"ActivePooling_{step}":
            table[f"{name}<float>"] = 0, 32
        table[f"LeakyReLU_{step}_<float>"] = 0, 1024
    return table


def output_of(*command, **options):
    return subprocess.run(command, check=True, text=True, stdout=subprocess.PIPE, **options).stdout


def exported_launchers():
    """The mangled name of each launcher that the module exports for doubles."""
    symbols = output_of("nm", "-D", ZTK.__file__)
    return {name: symbol for symbol, name in re.findall(r"\b(_ZN3ztk\d+(\w+_forward)Id\w+)", symbols)}


@pytest.mark.skipif(not ZTK.is_cuda_build(), reason="built without nvcc")
def test_three_launchers_for_doubles_are_exported():
    assert set(exported_launchers()) == {"dConvolution_forward", "dDeconvolution_forward", AFFINE + "_forward"}


compiled = pytest.mark.skipif(bool(EMULATOR) or not ZTK.is_cuda_build(), reason="needs the module built by nvcc")


def build_output(name):
    """A file that the build leaves beside the module, with the names of the kernels demangled."""
    return output_of("c++filt", input=Path(ZTK.__file__).with_name(name).read_text())


@compiled
def test_the_compiled_kernels_have_their_shared_memory_and_fit_their_launch_bounds():
    """A multiprocessor of compute capability 7.5 holds as many blocks of each kernel as its launch bounds ask for:
    65536 registers, which come in eights, 64 KiB of shared memory and 16 blocks. The compiler warns of nothing."""
    report = build_output("kernel_resources.txt")
    assert "warning" not in report
    found = re.findall(r"entry function '(.*?)'.*?(\d+) bytes spill stores.*?Used (\d+) registers([^\n]*)",
                       report, re.DOTALL)
    expected = expected_kernels()
    assert {kernel_name(name) for name, _, _, _ in found} == set(expected)
    asked = {kernel_name(name): int(bound[1]) for name, body in compiled_kernels()
             if (bound := re.search(r"^\.minnctapersm (\d+)$", body, re.MULTILINE))}
    for name, spilled, registers, rest in found:
        shared, threads = expected[kernel_name(name)]
        blocks = asked.get(kernel_name(name), 1)
        assert sum(map(int, re.findall(r"(\d+) bytes smem", rest))) == shared, name
        assert blocks <= 16 and blocks * shared <= 65536, name
        assert -(-int(registers) // 8) * 8 * threads * blocks <= 65536, name
        assert spilled == "0", name


def compiled_kernels():
    """(name, PTX) of every kernel."""
    kernels = re.split(r"^\.visible \.entry .*? (ztk::\w+<[^>]*>)", build_output("kernels.ptx"), flags=re.MULTILINE)
    return zip(kernels[1::2], kernels[2::2])


@compiled
def test_the_tiled_kernels_load_each_element_of_a_tile_for_several_multiply_adds():
    """A thread multiplies each element that it loads from the right tile into all its rows, and loads the left
    tile 16 bytes at a time: along k, or along its own rows where the left tile is read transposed. So a product
    costs at most 1 / rows + 1 / pack loads from shared memory per multiply-add."""
    tiled = 0
    for name, body in compiled_kernels():
        if not (shape := re.search(r"(KMxKN|AffineRelu).*<(float|double), \d+, (\d+)>", name)):
            continue
        rows = int(shape[3])
        pack = min(16 // {"float": 4, "double": 8}[shape[2]], rows)
        loads = len(re.findall(r"\bld\.shared(?:\.v[24])?\.f(?:32|64)\b", body))
        multiply_adds = len(re.findall(r"\bfma\.rn\.f(?:32|64)\b", body))
        assert loads * rows * pack <= multiply_adds * (rows + pack), f"{name}: {loads} loads, {multiply_adds} fma"
        tiled += 1
    assert tiled == sum("KMxKN" in name or AFFINE in name for name in expected_kernels())


def innermost_loops_with_barriers(ptx):
    """The instructions of each loop that holds a barrier and no smaller such loop, found by its backward
    branch."""
    lines = ptx.splitlines()
    labels = {match[1]: i for i, line in enumerate(lines) if (match := re.match(r"(\$?\w+):", line))}
    loops = []
    for end, line in enumerate(lines):
        if (match := re.search(r"\bbra(?:\.uni)?\s+(\$?\w+);", line)) and labels.get(match[1], end) < end:
            loops.append(range(labels[match[1]], end + 1))
    with_barrier = [loop for loop in loops if any(re.search(r"\bbar(?:rier)?\.sync\b", lines[i]) for i in loop)]
    within = lambda inner, outer: inner != outer and outer.start <= inner.start and inner.stop <= outer.stop
    innermost = [loop for loop in with_barrier if not any(within(other, loop) for other in with_barrier)]
    return [lines[loop.start:loop.stop] for loop in innermost]


@compiled
def test_the_forward_kernels_read_each_pair_once_for_all_tiles_of_input_planes():
    """A thread takes its input rows from the list, or from the pairs in shared memory, before the loop over the
    tiles of input planes, so that loop reads no index."""
    forward = 0
    for name, body in compiled_kernels():
        if "KMxKN_forward" not in name:
            continue
        stages = innermost_loops_with_barriers(body)
        assert stages, name
        for stage in stages:
            indices = [line for line in stage if re.search(r"\bld\.(?:global|shared)\S*\.[us]32\b", line)]
            assert not indices, f"{name}: {indices}"
        forward += 1
    assert forward == sum("KMxKN_forward" in name for name in expected_kernels())


def run_every_tiled_kernel(planes):
    """Both passes of the convolutions with `planes` planes on either side, on whole tiles and a tail; where they are
    a multiple of 8, also of the affine layer, and the forward launchers for doubles."""
    pairs = planes + 3
    for name in "Convolution", "Deconvolution":
        layer, none = geometry.line(pairs, reverse=name == "Deconvolution"), torch.empty(0)
        x, y, w = torch.randn(len(layer.inputs), planes), torch.empty(0), torch.randn(2, 1, planes, planes)
        getattr(ZTK, name + "_updateOutput")(*layer.arguments, x, y, w, none)
        getattr(ZTK, name + "_backward")(*layer.arguments, x, torch.empty(0), y, w, torch.zeros_like(w), none)
    if planes % 8:
        return
    x, w, scale, shift = (torch.randn(shape) for shape in [(pairs, planes), (planes, planes), (planes,), (planes,)])
    y, (dx, dw, d_scale, d_shift) = torch.empty(0), (torch.zeros_like(t) for t in (x, w, scale, shift))
    ZTK.AffineReluTrivialConvolution_updateOutput(x, y, scale, shift, w)
    ZTK.AffineReluTrivialConvolution_backward(x, dx, y, scale, d_scale, shift, d_shift, w, dw, False)
    x, w, scale, shift, y = (t.double() for t in (x, w, scale, shift, y))
    rules = torch.stack([torch.randperm(pairs), torch.arange(pairs)], 1).int()
    for name in "dConvolution_forward", "dDeconvolution_forward":
        call_native(name, x, y, w, rules, pairs, planes, planes, planes, planes, 1)
    call_native(AFFINE + "_forward", x, y, scale, shift, w, planes, planes, planes, planes, pairs)


@emulated
@pytest.mark.parametrize("planes", [8, 16, 32, 64, 12])
def test_no_warp_access_to_a_tile_conflicts_more_than_four_ways(planes):
    """The emulator follows every access of the kernels to their tiles, lane by lane, and counts for each warp
    access the distinct words that it asks of its busiest bank."""
    found = EMULATOR.bank_ways(lambda: run_every_tiled_kernel(planes))
    narrower = min(planes, 32)
    steps = ("forward", "float", planes), ("backward_dW_", "float", narrower), ("forward", "double", narrower)
    expected = {f"{family}_{step}{part}<{element}, {k}, {k // 4}>" for step, element, k in steps for part in "AB"
                for family in ("dConvolution_KMxKN", "dDeconvolution_KMxKN", AFFINE)}
    if planes % 8:
        expected = {f"{family}_KMxKN_{step}2<float, 16, 4>" for family in ("dConvolution", "dDeconvolution")
                    for step in ("forward", "backward_dW")}
    assert set(found) == expected
    conflicts = [f"{kernel}: {count} accesses of {width} bytes a lane, {ways}-way"
                 for kernel, counts in sorted(found.items()) for (width, ways), count in counts.items() if ways > 4]
    assert not conflicts, "\n".join(conflicts)


@emulated
def test_every_kernel_has_run(request):
    """Sorted last."""
    if not request.config.option.every_kernel:
        pytest.skip("needs a whole run, with --every-kernel")
    EMULATOR.take_launches()
    assert EMULATOR.kernels_seen == set(expected_kernels())


def launches_of(function, *arguments):
    EMULATOR.take_launches()
    function(*arguments)
    return EMULATOR.take_launches()


def tiled(kernel, k, *grids):
    return [(f"{kernel}{part}<float, {k}, {k // 4}>", grid, (k, 4, 1)) for part, grid in zip("AB", grids) if grid]


@emulated
@pytest.mark.parametrize("name", ["Convolution", "Deconvolution"])
def test_convolutions_choose_their_tiles_by_the_plane_counts(name):
    forward, backward = f"d{name}_KMxKN_forward", f"d{name}_KMxKN_backward_dW"
    for pairs, groups, ip, op, forwards, backwards in [
        (130, 2, 64, 128, tiled(forward, 64, (2, 2, 2), (1, 2, 2)), tiled(backward + "_", 32, (4, 2, 2), (1, 2, 2))),
        (5, 1, 16, 48, tiled(forward, 16, None, (1, 3, 1)), tiled(backward + "_", 16, None, (1, 1, 1))),
        (4800, 1, 24, 8, tiled(forward, 8, (512, 1, 1)), tiled(backward + "_", 8, (512, 3, 1))),
        (5, 3, 20, 8, [(forward + "2<float, 16, 4>", (128, 1, 3), (16, 4, 1))],
         [(backward + "2<float, 16, 4>", (128, 2, 3), (16, 4, 1))]),
    ]:
        layer, none = geometry.line(pairs, reverse=name == "Deconvolution"), torch.empty(0)
        x, y, w = torch.ones(len(layer.inputs), groups * ip), torch.empty(0), torch.ones(2, groups, ip, op)
        assert launches_of(getattr(ZTK, name + "_updateOutput"), *layer.arguments, x, y, w, none) == 2 * forwards
        gradients = x, torch.empty(0), y, w, w.clone(), none
        assert launches_of(getattr(ZTK, name + "_backward"), *layer.arguments, *gradients) == 2 * backwards


def normalisation(planes):
    return dict(input_features=torch.ones(2, planes), weight=torch.empty(0), bias=torch.empty(0),
                **{name: torch.ones(planes) for name in ("saveMean", "saveInvStd", "runningMean", "runningVar")})


def dropout(planes):
    return dict(input_features=torch.ones(2, planes), noise=torch.ones(planes))


def over_pairs(kernel, count):
    return [(f"{kernel}<float, 32, 32>", (32, 1, 1), (32, 32, 1))] * count


def bias(step, rows):
    return [(f"Convolution_{step}_bias_<float>", (2, rows, 1), (32, 1, 1)),
            (f"Convolution_{step}_bias_<float>", (1, rows, 1), (6, 1, 1))]


NO_WEIGHT = dict(input_features=torch.ones(6, 0), weight=torch.ones(4, 1, 0, 70))

# (function, changes to its valid call, launches)
LAUNCHES = [
    ("Convolution_updateOutput", dict(NO_WEIGHT, bias=torch.ones(70)), bias("fp", 4096)),
    ("Convolution_backward",
     dict(NO_WEIGHT, d_weight=NO_WEIGHT["weight"], d_output_features=torch.ones(4, 70), d_bias=torch.ones(70)),
     bias("bp", 32)),
    ("MaxPooling_updateOutput", {}, over_pairs("MaxPooling_fp", 4)),
    ("AveragePooling_updateGradInput", dict(m=holding(longs(4, 4), longs((1, 1, 0)))),
     over_pairs("AveragePooling_bp", 1)),
    ("SparseToDense_updateOutput", {}, over_pairs("SparseToDense_fp", 2)),
    ("CopyFeaturesHelper_updateOutput", dict(rules=longs().int()), over_pairs("CopyFeaturesHelper_fp", 1)),
    ("InputLayer_updateOutput", dict(input_features=torch.ones(6, 40)),
     [("InputLayer_fp_<float>", (6, 1, 1), (32, 1, 1))]),
    ("InputLayer_updateOutput", dict(input_coords=torch.arange(80000).view(-1, 2), input_features=torch.ones(40000, 1)),
     [("InputLayer_fp_<float>", (32768, 1, 1), (1, 1, 1))]),
    ("OutputLayer_updateOutput", dict(input_features=torch.ones(6, 0)), []),
    ("ActivePooling_updateOutput", dict(m=holding(longs(4, 4), longs((1, 1, 32770)))),
     [("ActivePooling_fp<float>", (n, 1, 1), (8, 1, 1)) for n in (32768, 3)]),
    ("LeakyReLU_updateOutput", dict(input_features=torch.empty(0)),
     [("LeakyReLU_fp_<float>", (16, 1, 1), (1024, 1, 1))]),
    *[("BatchNormalization_updateOutput", normalisation(planes),
       [(f"BatchNormalization_f_train<float, {p}, 64>", (blocks, 1, 1), (p, 64, 1))])
      for planes, p, blocks in [(48, 16, 3), (24, 12, 2), (1000, 8, 16), (20, 4, 5), (7, 1, 7)]],
    *[("BatchwiseMultiplicativeDropout_updateOutput", dropout(planes),
       [(f"BatchwiseMultiplicativeDropout_fp<float, {p}, {rows}>", (blocks, 16, 1), (p, rows, 1))])
      for planes, p, rows, blocks in [(1024, 32, 32, 16), (48, 24, 32, 2), (36, 12, 64, 3), (6, 1, 64, 6)]],
    ("AffineReluTrivialConvolution_updateOutput", dict(input_features=torch.ones(100, 8)),
     tiled(AFFINE + "_forward", 8, (12, 2, 1), (1, 2, 1))),
    ("AffineReluTrivialConvolution_backward", {}, tiled(AFFINE + "_backward_dW_", 8, None, (1, 1, 1))),
]  # fmt: skip


@emulated
@pytest.mark.parametrize("function, changes, expected", LAUNCHES, ids=[row[0] for row in LAUNCHES])
def test_launches_have_their_grids_and_blocks(ztk, function, changes, expected):
    assert launches_of(run, function, {**valid_call(ztk, function), **changes}) == expected


def call_native(name, *arguments):
    pointers = [ctypes.c_void_p(a.data_ptr()) if isinstance(a, torch.Tensor) else a for a in arguments]
    EMULATOR.wait_for_current_stream()
    getattr(LIBRARY, exported_launchers()[name])(*pointers)
    EMULATOR.synchronize()


@emulated
@pytest.mark.parametrize("ip, op", [(64, 64), (16, 48), (24, 8)])
def test_the_launchers_for_doubles_keep_double_precision(ip, op):
    x, w, scale, shift = (torch.randn(shape, dtype=torch.float64) for shape in [(70, ip), (ip, op), (ip,), (ip,)])
    order = torch.randperm(70)
    pairs = torch.stack([order, torch.arange(70)], 1).int()
    for name, rules in ("dConvolution_forward", pairs), ("dDeconvolution_forward", pairs.flip(1)):
        y = torch.ones(70, op, dtype=torch.float64)
        call_native(name, x, y, w, rules, 70, ip, ip, op, op, 1)
        torch.testing.assert_close(y, 1 + x[order] @ w, rtol=0, atol=1e-12)
    call_native(AFFINE + "_forward", x, y, scale, shift, w, ip, ip, op, op, 70)
    torch.testing.assert_close(y, (x * scale + shift).relu() @ w, rtol=0, atol=1e-12)


@emulated
@pytest.mark.parametrize("bias", [16, 1])
@pytest.mark.parametrize("calls, action",
                         [(0, "launching a kernel"), (1, "uploading rules"), (4, "launching a kernel")])
def test_cuda_errors_are_raised(ztk, bias, calls, action):
    """A single bias value is expanded to a row of the pass's own, which the bias kernel still reads while the
    pass unwinds."""
    call = {**valid_call(ztk, "Convolution_updateOutput"), "bias": ztk.integers(bias)}
    EMULATOR.fail_after(calls)
    try:
        with pytest.raises(RuntimeError, match=f"CUDA error while {action}: injected failure"):
            run("Convolution_updateOutput", call)
    finally:
        EMULATOR.fail_after(-1)


# Every function, and those that spread a single bias value over all planes with one.
FAILING = [(function, False) for function in FUNCTIONS] + [
    (function, True) for function in FUNCTIONS
    if function.endswith("_updateOutput") and "bias" in describe(function.split("_")[0], True)[0].split()
    and not function.startswith("BatchNormalization")
]  # fmt: skip


@emulated
@pytest.mark.parametrize("function, single_bias", FAILING, ids=[f + " single bias" * one for f, one in FAILING])
def test_a_failure_at_any_early_copy_or_launch_is_raised(ztk, function, single_bias):
    """Each of the first copies and launches in turn, until the pass makes fewer. Under the sanitizers this also
    shows that no pass frees what its queued launches read before they have run."""
    valid = lambda: {**valid_call(ztk, function), **({"bias": ztk.full(2, 1)} if single_bias else {})}
    expected = valid()
    run(function, expected)
    for calls in range(8):
        call, error = valid(), None
        EMULATOR.fail_after(calls)
        try:
            run(function, call)
        except RuntimeError as raised:
            error = raised
        finally:
            left = EMULATOR.fail_after(-1)
        if error:
            assert "injected failure" in str(error) and left < 0, (calls, left, error)
            continue
        assert left == 0, f"{function} swallowed the failure of call {calls}"
        for name in written(function, call):
            assert_equal(call[name], expected[name])
        break


@emulated
def test_active_pooling_refuses_a_sample_too_large_for_its_buffer():
    size, m, y = longs(2**22), metadata(1), torch.ones(1)
    m.createMetadataForDenseToSparse(size, torch.arange(2**22)[:, None].expand(-1, 2), 1)
    with pytest.raises(RuntimeError, match="fewer than 4194304 sites per sample"):
        ZTK.ActivePooling_updateOutput(size, m, torch.ones(2**22, 1), y, False)
    assert_equal(y, [1])
