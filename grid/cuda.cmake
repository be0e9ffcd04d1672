# CUDA build of grid and densify, included by the top-level CMakeLists.txt
# when DENSIFY_CUDA is ON, before the folders are added.
if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
  set(CMAKE_CUDA_ARCHITECTURES 75)
endif()
enable_language(CUDA)
find_package(CUDAToolkit REQUIRED)
set(CMAKE_CUDA_STANDARD 17)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)

# The warning and rounding flags are host-compiler flags: hand them to nvcc's
# host compiler, and keep the device code from contracting multiply-adds.
get_directory_property(_grid_options COMPILE_OPTIONS)
set(_grid_host_options "")
foreach(_opt IN LISTS _grid_options)
  list(APPEND _grid_host_options "$<$<NOT:$<COMPILE_LANGUAGE:CUDA>>:${_opt}>")
  list(APPEND _grid_host_options "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=${_opt}>")
endforeach()
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_grid_host_options}")
add_compile_options("$<$<COMPILE_LANGUAGE:CUDA>:--fmad=false>")
unset(_grid_options)
unset(_grid_host_options)
