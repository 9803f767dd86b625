"""The tests run on whichever ZTK is on PYTHONPATH: the real module, or the one whose GPU is emulated."""

import pytest
import torch
from support import EMULATOR, Backend


def pytest_addoption(parser):
    parser.addoption("--every-kernel", action="store_true", help="fail unless the run launches every GPU kernel")


def pytest_collection_modifyitems(items):
    items.sort(key=lambda item: item.name == "test_every_kernel_has_run")


@pytest.fixture(autouse=True)
def seeded():
    torch.manual_seed(0)


@pytest.fixture(params=["emulator"] if EMULATOR else ["cpu"] + ["cuda"] * torch.cuda.is_available())
def ztk(request):
    """The module, and tensors on the device under test."""
    return Backend(request.param)
