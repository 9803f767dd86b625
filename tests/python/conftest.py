"""The tests run on whichever ZTK is on PYTHONPATH: the real module, or the one whose GPU is emulated."""

import pytest
import torch
import ZTK
from support import EMULATOR, Backend


def why_not_on_the_gpu():
    """Why the real module's tests on the GPU cannot run here, or None where they can."""
    if not ZTK.is_cuda_build():
        return "ZTK was built without nvcc, so it has no GPU code"
    if torch.version.cuda is None:
        return "this PyTorch is built without CUDA, so ZTK's GPU code cannot run with it: that needs a CUDA build"
    if not torch.cuda.is_available():
        return "PyTorch finds no GPU"
    return None


NOT_ON_THE_GPU = None if EMULATOR else why_not_on_the_gpu()
# A module with its GPU code is tested on the GPU too. Without a GPU, one of those tests says so, and the rest are
# left out.
GPU_MISSING = ZTK.is_cuda_build() and NOT_ON_THE_GPU is not None
DEVICES = ["emulator"] if EMULATOR else ["cpu"] + ["cuda"] * (torch.cuda.is_available() or GPU_MISSING)


def pytest_addoption(parser):
    parser.addoption("--every-kernel", action="store_true", help="fail unless the run launches every GPU kernel")


def pytest_collection_modifyitems(config, items):
    items.sort(key=lambda item: item.name == "test_every_kernel_has_run")
    on_gpu = [item for item in items if getattr(item, "callspec", None) and item.callspec.params.get("ztk") == "cuda"]
    if GPU_MISSING and on_gpu:
        reason = f"{len(on_gpu)} tests on the GPU did not run: {NOT_ON_THE_GPU}"
        on_gpu[0].add_marker(pytest.mark.skip(reason=reason))
        config.hook.pytest_deselected(items=on_gpu[1:])
        items[:] = [item for item in items if item not in on_gpu[1:]]


def pytest_terminal_summary(terminalreporter):
    """Said beside the counts, where a skip alone would go unseen."""
    if NOT_ON_THE_GPU:
        terminalreporter.write_sep("=", f"no test ran on a GPU: {NOT_ON_THE_GPU}", yellow=True)


@pytest.fixture(autouse=True)
def seeded():
    torch.manual_seed(0)


@pytest.fixture(params=DEVICES)
def ztk(request):
    """The module, and tensors on the device under test."""
    return Backend(request.param)
