"""The tests run on whichever ZTK is on PYTHONPATH: the real module, or the one whose GPU is emulated."""

import pytest
import torch
import ZTK
from support import EMULATOR, Backend

# A module with its GPU code is tested on the GPU too. Without a GPU, one of those tests says so, and the rest are
# left out.
GPU_MISSING = ZTK.is_cuda_build() and not EMULATOR and not torch.cuda.is_available()
DEVICES = ["emulator"] if EMULATOR else ["cpu"] + ["cuda"] * (torch.cuda.is_available() or GPU_MISSING)


def pytest_addoption(parser):
    parser.addoption("--every-kernel", action="store_true", help="fail unless the run launches every GPU kernel")


def pytest_collection_modifyitems(config, items):
    items.sort(key=lambda item: item.name == "test_every_kernel_has_run")
    on_gpu = [item for item in items if getattr(item, "callspec", None) and item.callspec.params.get("ztk") == "cuda"]
    if GPU_MISSING and on_gpu:
        reason = f"ZTK has its GPU code but there is no GPU: {len(on_gpu)} tests on the GPU did not run"
        on_gpu[0].add_marker(pytest.mark.skip(reason=reason))
        config.hook.pytest_deselected(items=on_gpu[1:])
        items[:] = [item for item in items if item not in on_gpu[1:]]


@pytest.fixture(autouse=True)
def seeded():
    torch.manual_seed(0)


@pytest.fixture(params=DEVICES)
def ztk(request):
    """The module, and tensors on the device under test."""
    return Backend(request.param)
