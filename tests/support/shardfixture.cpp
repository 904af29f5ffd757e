/*
 * Opens the databases one by one and stops at the first that is not ready, so the last element
 * speaks for the whole set when a skip reason or an error is asked for.
 */
#include "shardfixture.h"

namespace QuvTest {

ShardFixture::ShardFixture(const QString &engine, int count)
{
    for (int i = 0; i < count; ++i) {
        m_dbs.emplace_back(new DbFixture(engine));
        if (!m_dbs.back()->isReady())
            break;
    }
}

QStringList ShardFixture::urls() const
{
    QStringList list;
    for (const auto &db : m_dbs)
        list << db->url();
    return list;
}

bool ShardFixture::isReady() const
{
    for (const auto &db : m_dbs) {
        if (!db->isReady())
            return false;
    }
    // An empty set is not ready.
    return !m_dbs.empty();
}

QString ShardFixture::skipReason() const
{
    return m_dbs.empty() ? QString() : m_dbs.back()->skipReason();
}

QString ShardFixture::error() const
{
    return m_dbs.empty() ? QStringLiteral("no databases asked for") : m_dbs.back()->error();
}

} // namespace QuvTest
