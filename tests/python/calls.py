"""A small valid call of each of the 45 operator functions, by argument name, for tests that vary one argument."""

import torch
import ZTK
from support import holding, longs

FINE, COARSE, TWO, SPREAD = longs(4, 4), longs(2, 2), longs(2, 2), longs(8, 8)
SITES = longs((0, 0, 0), (0, 1, 0), (3, 2, 0), (1, 1, 1), (2, 1, 1), (3, 1, 1))  # In 4 windows, on 2 samples.

FUNCTIONS = [name for name in dir(ZTK) if name.split("_")[-1].startswith(("update", "backward", "accGrad"))]

PASSES = {
    "window": ("input_features output_features", "input_features d_input_features d_output_features"),
    "Convolution": ("input_features output_features weight bias",
                    "input_features d_input_features d_output_features weight d_weight d_bias"),
    "MaxPooling": ("input_features output_features",
                   "input_features d_input_features output_features d_output_features"),
    "Layer": ("input_features output_features", "d_input_features d_output_features"),
    "BatchNormalization": (
        "input_features output_features saveMean saveInvStd runningMean runningVar weight bias "
        "eps momentum train leakiness",
        "input_features d_input_features output_features d_output_features saveMean saveInvStd runningMean runningVar "
        "weight bias d_weight d_bias leakiness"),
    "BatchwiseMultiplicativeDropout": ("input_features output_features noise alpha",
                                       "input_features d_input_features d_output_features noise alpha"),
    "LeakyReLU": ("input_features output_features alpha", "input_features d_input_features d_output_features alpha"),
    "NetworkInNetwork": ("input_features output_features weight bias", "d_input_features d_output_features weight"),
    "AffineReluTrivialConvolution": (
        "input_features output_features affineWeight affineBias convWeight",
        "input_features d_input_features d_output_features affineWeight d_affineWeight affineBias d_affineBias "
        "convWeight d_convWeight additiveGrad"),
    "CopyFeaturesHelper": ("rules context Context", "rules dcontext dContext"),
}  # fmt: skip


def describe(layer, forward):
    """The names of the arguments, the shapes of the input and the output, and the shape of the weight."""
    strided = "inputSize outputSize {0}Size {0}Stride"
    convolution, windows = PASSES["Convolution"][not forward], PASSES["window"][not forward]
    max_pooling, rows = PASSES["MaxPooling"][not forward], PASSES["Layer"][not forward]
    filters, pools = strided.format("filter"), strided.format("pool") + " m {} nFeaturesToDrop"
    points = "m spatialSize input_coords {} " if forward else "m {} "
    spatial = {
        "SubmanifoldConvolution": (f"inputSize filterSize m {convolution}", (6, 8), (6, 16), (4, 1, 8, 16)),
        "PermutohedralSubmanifoldConvolution": (f"inputSize m {convolution}", (6, 8), (6, 16), (7, 1, 8, 16)),
        "Convolution": (f"{filters} m {convolution}", (6, 8), (4, 16), (4, 1, 8, 16)),
        "RandomizedStrideConvolution": (f"{filters} m {convolution}", (6, 8), (4, 16), (4, 1, 8, 16)),
        "Deconvolution": (f"{filters} m {convolution}", (4, 8), (6, 16), (4, 1, 8, 16)),
        "FullConvolution": (f"{filters} mIn mOut {convolution}", (6, 8), (24, 16), (4, 1, 8, 16)),
        "MaxPooling": (pools.format(max_pooling), (6, 8), (4, 7), ()),
        "RandomizedStrideMaxPooling": (pools.format(max_pooling), (6, 8), (4, 7), ()),
        "AveragePooling": (pools.format(windows), (6, 8), (4, 7), ()),
        "UnPooling": (pools.format(rows), (4, 8), (6, 7), ()),
        "ActivePooling": (f"inputSize m {windows} average", (6, 8), (2, 8), ()),
        "SparseToDense": (f"inputSize m {windows}" + " nPlanes" * forward, (6, 8), (2, 8, 4, 4), ()),
        "InputLayer": (points.format(rows) + "batchSize mode" * forward, (6, 8), (6, 8), ()),
        "BLInputLayer": (points.format(rows) + "mode" * forward, (2, 3, 8), (6, 8), ()),
        "OutputLayer": (f"m {rows}", (6, 8), (6, 8), ()),
        "BLOutputLayer": (f"m {rows}", (6, 8), (2, 3, 8), ()),
    }
    if layer in spatial:
        return spatial[layer]
    widens = layer in ("NetworkInNetwork", "AffineReluTrivialConvolution")
    return PASSES[layer][not forward], (6, 8), (6, 16 if widens else 8), (8, 16) if widens else (8,)


def valid_call(ztk, function):
    """The arguments in order. The same function always gets the same values."""
    layer, step = function.split("_")
    forward = step == "updateOutput"
    names, input_shape, output_shape, weight_shape = describe(layer, forward)
    if step == "accGradParameters":
        names = "input_features d_output_features d_weight d_bias"

    m, coords = ZTK.Metadata_2(), SITES[:, :2].reshape(2, 3, 2) if layer.startswith("BL") else SITES
    if not layer.endswith("Layer"):
        holding(FINE, SITES, m)
    elif "spatialSize" not in names and layer.startswith("BL"):
        ZTK.BLInputLayer_updateOutput(m, FINE, coords, torch.empty(2, 3, 0), torch.empty(0), 4)
    elif "spatialSize" not in names:
        ZTK.InputLayer_updateOutput(m, FINE, coords, torch.empty(6, 0), torch.empty(0), 2, 4)
    upwards = layer in ("Deconvolution", "UnPooling")
    fixed = dict(
        m=m, mIn=m, mOut=ZTK.Metadata_2(), spatialSize=FINE, input_coords=coords,
        inputSize=COARSE if upwards else FINE, outputSize=FINE if upwards else SPREAD if "mOut" in names else COARSE,
        filterSize=TWO, filterStride=TWO, poolSize=TWO, poolStride=TWO, rules=longs(0, 2, 5, 0).int(),
        nFeaturesToDrop=1, nPlanes=8, batchSize=2, mode=4, average=True, train=True, additiveGrad=False,
        eps=0.5, momentum=0.5, leakiness=0.5, alpha=0.5,
    )  # fmt: skip
    shapes = dict(input_features=input_shape, output_features=output_shape, weight=weight_shape,
                  convWeight=weight_shape, bias=output_shape[-1:], context=(6, 8), Context=(6, 8), dcontext=(6, 8),
                  dContext=(6, 8))  # fmt: skip

    torch.manual_seed(0)
    call = {}
    for name in names.split():
        call[name] = fixed[name] if name in fixed else ztk.integers(*shapes.get(name.replace("d_", "", 1), (8,)))
    if "runningVar" in call:
        call["runningVar"].abs_()
    return call


def written(function, call):
    """The names of the tensors that a function writes."""
    if function.endswith("updateOutput"):
        names = "output_features Context saveMean saveInvStd runningMean runningVar".split()
    else:
        names = [name for name in call if name.startswith("d_") and name != "d_output_features"] + ["dcontext"]
    return [name for name in names if name in call]


def run(function, call):
    return getattr(ZTK, function)(*call.values())


def snapshot(call):
    """The values of all tensors, and the sites of each Metadata at the sizes in use."""
    state = {}
    for name, value in call.items():
        if isinstance(value, torch.Tensor) and not value.is_meta:
            state[name] = value.detach().to_dense().tolist()
        elif isinstance(value, ZTK.Metadata_2):
            for size in FINE, COARSE, SPREAD:
                state[name, int(size[0])] = value.getSpatialLocations(size).tolist()
    return state
