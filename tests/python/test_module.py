import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import ZTK
from calls import FUNCTIONS, run, valid_call
from support import EMULATOR

ROOT = Path(__file__).parents[2]
real_module_only = pytest.mark.skipif(EMULATOR, reason="once is enough")


def python(*arguments):
    return subprocess.run([sys.executable, *arguments], check=True, text=True, stdout=subprocess.PIPE).stdout


def test_the_module_has_its_classes_and_functions_and_nothing_else():
    others = {name for name in dir(ZTK) if not name.startswith("__")} - set(FUNCTIONS)
    assert others == {"n_rulebook_bits", "is_cuda_build", *(f"Metadata_{d}" for d in range(1, 7))}
    assert len(FUNCTIONS) == 45
    assert len([name for name in vars(ZTK.Metadata_4) if not name.startswith("_")]) == 16
    assert ZTK.n_rulebook_bits() == 32


def test_the_gpu_code_is_compiled_wherever_nvcc_is():
    assert ZTK.is_cuda_build() or not (EMULATOR or shutil.which("nvcc"))


def test_the_module_imports_before_torch():
    script = "import ZTK, torch; print(ZTK.Metadata_2().getSpatialLocations(torch.tensor([4, 4])).shape)"
    assert python("-c", script).strip() == "torch.Size([0, 3])"


@pytest.mark.parametrize("name, value", [("mOut", ZTK.Metadata_3()), ("mIn", None), ("weight", [1.0])])
def test_arguments_of_the_wrong_kind_fit_no_overload(ztk, name, value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        run("FullConvolution_updateOutput", {**valid_call(ztk, "FullConvolution_updateOutput"), name: value})


def test_a_method_cannot_be_called_on_none():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ZTK.Metadata_2.clear(None)


def test_the_reference_gives_each_function_its_arguments(ztk):
    reference = " ".join((ROOT / "docs/reference.md").read_text().split())
    for function in FUNCTIONS:
        assert f"{function}({', '.join(valid_call(ztk, function))})" in reference


@real_module_only
def test_the_snippet_in_the_readme_runs():
    snippet = re.search(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.DOTALL).group(1)
    assert python("-c", snippet).splitlines() == re.findall(r"print\(.*# (.*)", snippet)


@real_module_only
def test_the_example_learns():
    output = python(ROOT / "examples/segment_shapes.py", "--steps", "20")
    losses = [float(loss) for loss in re.findall(r"loss ([\d.]+)", output)]
    assert losses[-1] < 0.8 * losses[0]
