# The media layer's readers (PNG, JPEG, video) for the png, jpeg and video
# harnesses; the codec libraries themselves are not instrumented.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
add_library(fuzz_media STATIC ${ROOT}/media/image_io.cpp ${ROOT}/media/video.cpp)
target_link_libraries(fuzz_media PUBLIC fuzz_readers PRIVATE PNG::PNG JPEG::JPEG PkgConfig::LIBAV)
list(APPEND FUZZ_HARNESSES png jpeg video)
foreach(h png jpeg video)
  set(FUZZ_EXTRA_LIBS_${h} fuzz_media)
endforeach()
