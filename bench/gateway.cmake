quv_add_bench(gateway LIBS quv_mobile quv_helpers Qt5::WebSockets)
