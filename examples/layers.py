"""ZTK's functions as autograd operations and modules. Copy what you need: the pattern is always the same."""

import torch
import torch.nn.functional as F
import ZTK
from torch.autograd import Function
from torch.autograd.function import once_differentiable


def cube(extent):
    return torch.tensor([extent] * 3)


def empty(like):
    """Serves as a result for ZTK to resize, and as the absent bias."""
    return like.new_empty(0)


class Convolve(Function):
    """Any of the six families. `where` holds its sizes and the Metadata. The node keeps the multiply-adds that the
    forward pass counts from its rulebook, as `y.grad_fn.multiply_adds`; the backward pass does twice as many."""

    @staticmethod
    def forward(ctx, x, weight, family, where):
        y = empty(x)
        ctx.multiply_adds = getattr(ZTK, family + "_updateOutput")(*where, x, y, weight, empty(x))
        ctx.save_for_backward(x, weight)
        ctx.family, ctx.where = family, where
        return y

    @staticmethod
    @once_differentiable
    def backward(ctx, dy):
        x, weight = ctx.saved_tensors
        dx, d_weight = empty(x), torch.zeros_like(weight)
        getattr(ZTK, ctx.family + "_backward")(*ctx.where, x, dx, dy, weight, d_weight, empty(x))
        return dx, d_weight, None, None


class Normalise(Function):
    """Batch normalization, then the rectifier. The gradient is that of training mode."""

    @staticmethod
    def forward(ctx, x, weight, bias, running, train):
        y, saved = empty(x), torch.empty_like(running)
        ZTK.BatchNormalization_updateOutput(x, y, *saved, *running, weight, bias, 1e-4, 0.9, train, 0)
        ctx.save_for_backward(x, y, saved, running, weight, bias)
        return y

    @staticmethod
    @once_differentiable
    def backward(ctx, dy):
        x, y, saved, running, weight, bias = ctx.saved_tensors
        dx, d_weight, d_bias = empty(x), torch.empty_like(weight), torch.empty_like(bias)
        # The pass overwrites the output gradient, which autograd may also have handed to another layer.
        ZTK.BatchNormalization_backward(x, dx, y, dy.clone(), *saved, *running, weight, bias, d_weight, d_bias, 0)
        return dx, d_weight, d_bias, None, None


def torch_normalise(x, weight, bias, running, train):
    """PyTorch's batch normalization and rectifier in place of `Normalise`, on the same parameters and statistics.
    PyTorch's momentum of 0.1 is ZTK's 0.9."""
    return F.batch_norm(x, *running, weight, bias, train, 0.1, 1e-4).relu()


class Linear(Function):
    @staticmethod
    def forward(ctx, x, weight, bias):
        y = empty(x)
        ZTK.NetworkInNetwork_updateOutput(x, y, weight, bias)
        ctx.save_for_backward(x, weight, bias)
        return y

    @staticmethod
    @once_differentiable
    def backward(ctx, dy):
        x, weight, bias = ctx.saved_tensors
        dx, d_weight, d_bias = empty(x), torch.zeros_like(weight), torch.zeros_like(bias)
        ZTK.NetworkInNetwork_updateGradInput(dx, dy, weight)
        ZTK.NetworkInNetwork_accGradParameters(x, dy, d_weight, d_bias)
        return dx, d_weight, d_bias


class PointsToSites(Function):
    """Fills the new Metadata `m` from rows (x, y, z, sample), and averages the points that share a site."""

    @staticmethod
    def forward(ctx, x, coords, size, m):
        y, ctx.m = empty(x), m
        ZTK.InputLayer_updateOutput(m, size, coords, x, y, 0, 4)
        return y

    @staticmethod
    @once_differentiable
    def backward(ctx, dy):
        dx = empty(dy)
        ZTK.InputLayer_updateGradInput(ctx.m, dx, dy)
        return dx, None, None, None


class SitesToPoints(Function):
    @staticmethod
    def forward(ctx, x, m):
        y, ctx.m = empty(x), m
        ZTK.OutputLayer_updateOutput(m, x, y)
        return y

    @staticmethod
    @once_differentiable
    def backward(ctx, dy):
        dx = empty(dy)
        ZTK.OutputLayer_updateGradInput(ctx.m, dx, dy)
        return dx, None


class Block(torch.nn.Module):
    """A 3-D convolution with batch normalization and the rectifier: ZTK's, unless `normalise` gives others."""

    def __init__(self, family, extent, planes_in, planes_out, normalise=Normalise.apply):
        super().__init__()
        self.family, self.normalise = family, normalise
        volume = extent**3
        self.weight = torch.nn.Parameter(torch.randn(volume, 1, planes_in, planes_out) / (volume * planes_in) ** 0.5)
        self.scale = torch.nn.Parameter(torch.ones(planes_out))
        self.shift = torch.nn.Parameter(torch.zeros(planes_out))
        self.register_buffer("running", torch.stack([torch.zeros(planes_out), torch.ones(planes_out)]))

    def forward(self, x, *where):
        x = Convolve.apply(x, self.weight, self.family, where)
        return self.normalise(x, self.scale, self.shift, self.running, self.training)
