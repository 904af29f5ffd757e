quv_add_bench(bson LIBS quv_envelope Qt5::Core mongo::bson_shared)
