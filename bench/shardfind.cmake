quv_add_bench(shardfind LIBS quv_dbdriver Qt5::Core Qt5::Sql)
