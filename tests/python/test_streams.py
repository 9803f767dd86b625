"""Every operator in step with PyTorch's current stream, whichever it is. The emulated module's current stream
always differs from the one that its kernels queue on, so there every operator test checks the same."""

import pytest
import torch
import ZTK
from calls import FUNCTIONS, run, valid_call, written
from support import EMULATOR, Backend, assert_close


@pytest.mark.skipif(bool(EMULATOR) or not ZTK.is_cuda_build() or not torch.cuda.is_available(),
                    reason="needs a GPU and the module built by nvcc")
@pytest.mark.parametrize("function", FUNCTIONS)
def test_operators_keep_to_a_side_stream(function):
    ztk = Backend("cuda")
    expected = valid_call(ztk, function)
    result = run(function, expected)
    side = torch.cuda.Stream()
    with torch.cuda.stream(side):
        # Holds the stream back, so that any launch not ordered after its copies of the arguments overtakes them.
        torch.cuda._sleep(50_000_000)
        call = valid_call(ztk, function)
        assert run(function, call) == result
        outputs = {name: call[name].clone() for name in written(function, call)}
    # The clones are the side stream's work, which the default stream's copies to the host must wait for.
    torch.cuda.current_stream().wait_stream(side)
    for name, values in outputs.items():
        assert_close(values, expected[name])
