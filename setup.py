"""Builds the compiled part of the Python package, stridecipher._stridecipher,
with CMake, as the command and the library are built, for the Python that
runs this; pyproject.toml holds the rest of the package's description."""

import os
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def version():
    """The project's version, as CMakeLists.txt gives it."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(stridecipher VERSION ([0-9.]+)",
                         f.read()).group(1)


class CMakeBuild(build_ext):
    """Configures the project without its tests and builds the module's
    target alone, into the directory where setuptools wants the module."""

    def build_extension(self, ext):
        out = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        build = os.path.join(os.path.abspath(self.build_temp), "cmake")
        subprocess.run(
            ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
             "-DBUILD_TESTING=OFF", "-DSTRIDECIPHER_PYTHON=ON",
             "-DSTRIDECIPHER_PYTHON_REQUIRED=ON",
             f"-DPython3_EXECUTABLE={sys.executable}",
             f"-DSTRIDECIPHER_PYTHON_OUTPUT_DIR={out}"], check=True)
        subprocess.run(["cmake", "--build", build, "--target",
                        "stridecipher_python", "--parallel", "2"], check=True)


setup(version=version(),
      ext_modules=[Extension("stridecipher._stridecipher", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
