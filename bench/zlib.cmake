quv_add_bench(zlib LIBS quv_envelope Qt5::Core)
