# The targets torch, torch_python and sparsehash. PyTorch is the one that the chosen Python imports, whether it
# came from pip or from the distribution.

execute_process(
  COMMAND ${Python_EXECUTABLE} -c
          "import torch; print(torch.__path__[0], int(torch.compiled_with_cxx11_abi()), torch.__version__,
                               torch.version.cuda or '', sep=';')"
  OUTPUT_VARIABLE answer OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "ZTK needs PyTorch, but ${Python_EXECUTABLE} cannot import torch. Install it first, and "
                      "give pip the option --no-build-isolation so that the build can see it.")
endif()
list(POP_FRONT answer torch_root torch_abi torch_version torch_cuda)
message(STATUS "PyTorch ${torch_version} in ${torch_root}")

# Adds the folder that holds `header` to `target`, or stops with `advice`.
function(require_header target header advice)
  find_path(folder ${header} HINTS ${ARGN})
  if(NOT folder)
    message(FATAL_ERROR "ZTK needs ${advice}")
  endif()
  target_include_directories(${target} SYSTEM INTERFACE ${folder})
  unset(folder CACHE)
endfunction()

function(require_torch_library target name)
  find_library(library ${name} HINTS ${torch_root}/lib)
  if(NOT library)
    message(FATAL_ERROR "ZTK needs PyTorch's library ${name} (Debian: libtorch-dev).")
  endif()
  target_link_libraries(${target} INTERFACE ${library})
  unset(library CACHE)
endfunction()

add_library(torch INTERFACE)
require_header(torch ATen/ATen.h "PyTorch's C++ headers (Debian: libtorch-dev)." ${torch_root}/include)
require_torch_library(torch torch_cpu)
require_torch_library(torch c10)
target_compile_definitions(torch INTERFACE _GLIBCXX_USE_CXX11_ABI=${torch_abi})

add_library(torch_python INTERFACE)
require_header(torch_python pybind11/pybind11.h "pybind11, which this PyTorch does not ship (Debian: pybind11-dev)."
               ${torch_root}/include)
require_header(torch_python torch/types.h "PyTorch's C++ headers (Debian: libtorch-dev)."
               ${torch_root}/include/torch/csrc/api/include)
require_torch_library(torch_python torch_python)

add_library(sparsehash INTERFACE)
require_header(sparsehash sparsehash/dense_hash_map
               "the sparsehash headers (Debian and Ubuntu: libsparsehash-dev; Fedora: sparsehash-devel).")
