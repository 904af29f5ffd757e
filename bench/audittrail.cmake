quv_add_bench(audittrail LIBS quv_session Qt5::Core Qt5::Sql)
