#ifndef QUV_SHARDFIXTURE_H
#define QUV_SHARDFIXTURE_H

#include "dbfixture.h"

#include <QStringList>

#include <memory>
#include <vector>

// Several fresh databases of one engine at once, for code that spreads its rows over shards:
// SQLite files in temporary folders, or databases on the cluster of QUV_TEST_PG_URL.
namespace QuvTest {

class ShardFixture
{
public:
    ShardFixture(const QString &engine, int count);
    ShardFixture(const ShardFixture &) = delete;
    ShardFixture &operator=(const ShardFixture &) = delete;

    int count() const { return int(m_dbs.size()); }
    DbFixture &at(int i) { return *m_dbs.at(size_t(i)); }
    QStringList urls() const;
    bool isReady() const;
    QString skipReason() const;
    QString error() const;

private:
    std::vector<std::unique_ptr<DbFixture>> m_dbs;
};

} // namespace QuvTest

#define QUV_TEST_SHARDS(name, count)                                                \
    QFETCH(QString, engine);                                                        \
    QuvTest::ShardFixture name(engine, count);                                      \
    if (!name.skipReason().isEmpty())                                               \
        QSKIP(qPrintable(name.skipReason()));                                       \
    QVERIFY2(name.isReady(), qPrintable(name.error()))

#endif
