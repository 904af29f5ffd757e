quv_add_bench(wsrelay LIBS quv_mobile quv_helpers Qt5::WebSockets)
