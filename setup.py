"""Lets pip run the CMake build. CMAKE_ARGS in the environment is passed on to it."""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext


def cmake(*arguments):
    if subprocess.call(["cmake", *map(str, arguments)]):
        sys.exit("ZTK could not be built, for the reason above.")


class BuildWithCMake(build_ext):
    def build_extension(self, extension):
        if not shutil.which("cmake"):
            sys.exit("ZTK needs CMake to be built.")
        destination = Path(self.get_ext_fullpath(extension.name)).resolve().parent
        options = [f"-DPython_EXECUTABLE={sys.executable}", *shlex.split(os.environ.get("CMAKE_ARGS", ""))]
        with tempfile.TemporaryDirectory() as build:
            cmake("-S", Path(__file__).resolve().parent, "-B", build, "--log-level=NOTICE", *options)
            cmake("--build", build, "--parallel", os.cpu_count() or 1)
            cmake("--install", build, "--prefix", destination)


setup(ext_modules=[Extension("ZTK", sources=[])], cmdclass={"build_ext": BuildWithCMake})
