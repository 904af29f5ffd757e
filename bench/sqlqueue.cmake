quv_add_bench(sqlqueue LIBS quv_framework quv_helpers Qt5::Network Qt5::Sql)
