quv_add_bench(cron LIBS quv_framework quv_cron Qt5::Core)
