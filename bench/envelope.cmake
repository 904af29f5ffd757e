quv_add_bench(envelope LIBS quv_envelope Qt5::Core)
