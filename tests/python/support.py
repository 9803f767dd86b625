"""What the tests share: the module under test, and sites to try it on."""

import ctypes

import torch
import ZTK

LIBRARY = ctypes.CDLL(ZTK.__file__)


def kernel_name(demangled):
    """'void ztk::name<float, 8>(parameters)' becomes 'name<float, 8>'."""
    return demangled[demangled.index("::") + 2 : demangled.index(">") + 1]


class Emulator:
    def __init__(self):
        self.fail_after = LIBRARY.emulatorFailAfter
        self.synchronize = LIBRARY.emulatorSynchronize
        self.wait_for_current_stream = LIBRARY.emulatorWaitForCurrentStream
        self.kernels_seen = set()
        LIBRARY.emulatorTakeLaunches.restype = ctypes.c_char_p
        LIBRARY.emulatorFollowTiles.argtypes = [ctypes.c_bool]
        LIBRARY.emulatorTakeBankWays.restype = ctypes.c_char_p

    def take_launches(self):
        """(kernel, grid, block) for each launch since the last call."""
        launches = []
        for line in LIBRARY.emulatorTakeLaunches().decode().splitlines():
            kernel, *shapes = line.split("|")
            launches.append((kernel_name(kernel), *(tuple(map(int, shape.split())) for shape in shapes)))
        self.kernels_seen.update(launch[0] for launch in launches)
        return launches

    def bank_ways(self, work):
        """{kernel: {(bytes a lane, ways of the conflict): warp accesses}} of the accesses to tiles of the kernels
        that work() runs."""
        self.synchronize()  # So that only work() is followed.
        LIBRARY.emulatorFollowTiles(True)
        try:
            work()
            self.synchronize()
        finally:
            LIBRARY.emulatorFollowTiles(False)
        found = {}
        for line in LIBRARY.emulatorTakeBankWays().decode().splitlines():
            kernel, *counts = line.split("|")
            width, ways, accesses = map(int, counts)
            found.setdefault(kernel_name(kernel), {})[width, ways] = accesses
        return found


EMULATOR = Emulator() if hasattr(LIBRARY, "emulatorTakeLaunches") else None


class Backend:
    """ZTK's functions, and tensor factories for one device."""

    def __init__(self, name):
        self.device = "cuda" if name == "cuda" else "cpu"
        self.on_gpu = name != "cpu"

    def __getattr__(self, name):
        return getattr(ZTK, name)

    def randn(self, *shape):
        return torch.randn(shape).to(self.device)

    def integers(self, *shape):
        """Small whole numbers: their sums are exact in any order, and they tie often."""
        return torch.randint(-3, 4, shape).float().to(self.device)

    def full(self, value, *shape):
        return torch.full(shape, float(value), device=self.device)

    def tensor(self, values):
        return torch.tensor(values, dtype=torch.float32, device=self.device)

    def empty(self):
        return torch.empty(0, device=self.device)


def longs(*values):
    return torch.tensor(values, dtype=torch.int64)


def metadata(dimension):
    return getattr(ZTK, f"Metadata_{dimension}")()


def random_sites(extents, count, samples=(0, 2)):
    """Distinct rows (coordinates..., sample) in a random order. By default sample 1 stays empty."""
    columns = [torch.randint(int(extent), (count,)) for extent in extents]
    columns.append(longs(*samples)[torch.randint(len(samples), (count,))])
    sites = torch.stack(columns, 1).unique(dim=0) if count else torch.stack(columns, 1)
    return sites[torch.randperm(len(sites))]


def holding(size, sites, m=None):
    """A Metadata in which row i at `size` is sites[i]."""
    m = m or metadata(len(size))
    m.setInputSpatialSize(size)
    m.setInputSpatialLocations(torch.empty(0), sites, torch.empty(len(sites), 0), False)
    return m


def leaves(*tensors):
    """Copies for the oracle: on the host, in double precision, tracked by autograd."""
    return [tensor.detach().cpu().double().requires_grad_() for tensor in tensors]


def gradients(output, gradient, inputs):
    found = torch.autograd.grad(output, inputs, gradient.cpu().double(), allow_unused=True)
    return [torch.zeros_like(x) if g is None else g for x, g in zip(inputs, found)]


def assert_close(actual, expected, tolerance=1e-4):
    expected = torch.as_tensor(expected).detach().cpu().double()
    torch.testing.assert_close(actual.detach().cpu().double(), expected, rtol=tolerance, atol=tolerance, equal_nan=True)


def assert_equal(actual, expected):
    assert_close(actual, expected, tolerance=0)
